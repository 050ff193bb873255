/*
 * Carries out a DNS change as at most two runs of an external tool, one after the other. Setting
 * servers and cleaning up both pass the test guard first, then go through run, which blocks until
 * the child ends and turns a failed start, a signal or a non-zero exit into an error. Nothing set
 * is remembered here: undoing relies on the tool's revert.
 */
#include "platform/linux/resolved_dns.hpp"

#include <net/if.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/netns_guard.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace zq::platform {

bool resolved_running() {
  std::error_code ec;
  return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ec);
}

ResolvedDns::ResolvedDns(std::string adapter, std::filesystem::path tool)
    : adapter_(std::move(adapter)), tool_(std::move(tool)) {}

Status ResolvedDns::refuse_in_tests() const {
  // With the guard on, plain "resolvectl" is refused, while "/tmp/t/resolvectl" passes.
  if (namespace_guard_enabled() && !tool_.has_parent_path()) {
    return other_error("dns: refusing to change the machine's resolver in a test");
  }
  return {};
}

Status ResolvedDns::run(std::vector<std::string> arguments) const {
  std::string program = tool_.string();
  // These pointers lead into program and arguments, so both must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv{program.data()};
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number, so rc is reported and not errno.
  if (int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    return other_error(fmt::format("dns: resolvectl: {}", os_error_text(rc)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return other_error(fmt::format("dns: resolvectl: {}", os_error_text(errno)));
  }
  // Without WUNTRACED, waitpid reports only ended children: one that did not exit was killed by a
  // signal.
  if (!WIFEXITED(status)) {
    return other_error(
        fmt::format("dns: resolvectl {} ended by signal {}", arguments[0], WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return other_error(fmt::format("dns: resolvectl {} failed (exit status {})", arguments[0],
                                   WEXITSTATUS(status)));
  }
  return {};
}

Status ResolvedDns::set_servers(std::string_view ifname, std::uint32_t,
                                std::span<const IpAddress> servers) {
  if (auto allowed = refuse_in_tests(); !allowed) return allowed;
  const std::string link(ifname);
  if (servers.empty()) return run({"revert", link});
  std::vector<std::string> arguments{"dns", link};
  for (const auto& s : servers) arguments.push_back(s.to_string());
  if (auto set = run(arguments); !set) return set;
  return run({"domain", link, "~."});
}

void ResolvedDns::restore_leftovers() {
  if (!refuse_in_tests()) return;
  if (::if_nametoindex(adapter_.c_str()) == 0) return;  // gone, and its settings with it
  (void)run({"revert", adapter_});
}

}  // namespace zq::platform
