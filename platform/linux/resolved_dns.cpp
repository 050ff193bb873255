#include "platform/linux/resolved_dns.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/netns_guard.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace zq::platform {
namespace {

Status run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    return other_error(fmt::format("dns: resolvectl: {}", os_error_text(rc)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return other_error(fmt::format("dns: resolvectl: {}", os_error_text(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return other_error(fmt::format("dns: resolvectl {} failed (status {})", argv[1], status));
  }
  return {};
}

}  // namespace

bool resolved_running() {
  std::error_code ec;
  return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ec);
}

Status ResolvedDns::set_servers(std::string_view ifname, std::uint32_t,
                                std::span<const IpAddress> servers) {
  if (namespace_guard_enabled()) {
    return other_error("dns: refusing to change the machine's resolver in a test");
  }
  const std::string link(ifname);
  if (servers.empty()) return run({"resolvectl", "revert", link});
  std::vector<std::string> argv{"resolvectl", "dns", link};
  for (const auto& s : servers) argv.push_back(s.to_string());
  if (auto set = run(argv); !set) return set;
  return run({"resolvectl", "domain", link, "~."});
}

}  // namespace zq::platform
