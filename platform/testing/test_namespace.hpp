#pragma once
// Test helper: network namespaces that a test creates and removes. Including this header turns
// on the namespace guard for the whole test program, so the real backends refuse to change the
// machine's own namespace.
//
//   auto ns = zq::platform::testing::TestNamespace::create();
//   if (!ns) GTEST_SKIP() << zq::platform::testing::TestNamespace::skip_reason();
//   zq::platform::testing::Entered inside(*ns);   // this thread (and threads it starts) is in ns
//
// Names are "zqt-<pid>-<n>", so parallel test programs never collide; the destructor removes the
// namespace even when the test fails, and namespaces left by a killed test program are removed
// by the next one.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/netns_guard.hpp"

extern char** environ;

namespace zq::platform::testing {

inline const bool namespace_guard_on = (enable_namespace_guard(), true);

// Runs a program (looked up in PATH, no shell) and returns its exit status, or -1.
inline int run_program(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TestNamespace {
 public:
  // A new, empty namespace (only "lo", down), or null when this machine cannot make one.
  static std::unique_ptr<TestNamespace> create() {
    if (geteuid() != 0) {
      reason() = "needs root to create network namespaces";
      return nullptr;
    }
    sweep_leftovers();
    static std::atomic<int> counter{0};
    std::string name = "zqt-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (run_program({"ip", "netns", "add", name}) != 0) {
      reason() = "cannot create a network namespace (ip netns add failed)";
      return nullptr;
    }
    std::unique_ptr<TestNamespace> ns(new TestNamespace(name));
    ns->fd_ = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns->fd_ < 0) {
      reason() = "cannot open the new network namespace";
      return nullptr;
    }
    ns->ip({"link", "set", "lo", "up"});
    return ns;
  }

  // Removes test namespaces whose program died before it could remove them.
  static void sweep_leftovers() {
    static std::atomic<bool> swept{false};
    if (swept.exchange(true)) return;
    DIR* dir = ::opendir("/run/netns");
    if (dir == nullptr) return;
    std::vector<std::string> dead;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("zqt-", 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + 4, nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        dead.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : dead) run_program({"ip", "netns", "delete", name});
  }

  static std::string& reason() {
    static std::string text;
    return text;
  }
  static std::string skip_reason() { return reason(); }

  ~TestNamespace() {
    if (fd_ >= 0) ::close(fd_);
    run_program({"ip", "netns", "delete", name_});
  }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

  // Runs "ip -n <name> args..."; returns its exit status.
  int ip(std::initializer_list<std::string> args, bool quiet = true) const {
    std::vector<std::string> argv{"ip", "-n", name_};
    argv.insert(argv.end(), args);
    return run_program(argv, quiet);
  }

 private:
  explicit TestNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
  int fd_ = -1;
};

// Moves the calling thread into a namespace for its lifetime; threads started meanwhile stay
// there. Aborts the test program when it cannot move back, rather than run on in the wrong place.
class Entered {
 public:
  explicit Entered(const TestNamespace& ns) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && ::setns(ns.fd(), CLONE_NEWNET) == 0;
  }
  ~Entered() {
    if (home_ >= 0) {
      if (ok_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
      ::close(home_);
    }
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// A namespace that looks like a machine on a network: a veth "phys0" with 198.18.0.2/24 and
// 2001:db8:18::2/64, default routes via 198.18.0.1 and 2001:db8:18::1 on a peer "phys1" that
// lives in a second namespace (the "outside", also removed at the end). The outside answers for
// the gateway addresses and for extra addresses the test adds to it.
struct TestNetwork {
  std::unique_ptr<TestNamespace> inside;
  std::unique_ptr<TestNamespace> outside;

  static std::unique_ptr<TestNetwork> create(bool ipv6 = true) {
    auto net = std::make_unique<TestNetwork>();
    net->inside = TestNamespace::create();
    if (!net->inside) return nullptr;
    net->outside = TestNamespace::create();
    if (!net->outside) return nullptr;
    const auto& in = *net->inside;
    const auto& out = *net->outside;
    bool ok = in.ip({"link", "add", "phys0", "type", "veth", "peer", "name", "phys1", "netns",
                     out.name()}) == 0 &&
              in.ip({"addr", "add", "198.18.0.2/24", "dev", "phys0"}) == 0 &&
              in.ip({"link", "set", "phys0", "up"}) == 0 &&
              out.ip({"addr", "add", "198.18.0.1/24", "dev", "phys1"}) == 0 &&
              out.ip({"link", "set", "phys1", "up"}) == 0 &&
              in.ip({"route", "add", "default", "via", "198.18.0.1", "dev", "phys0"}) == 0;
    if (ok && ipv6) {
      ok = in.ip({"addr", "add", "2001:db8:18::2/64", "dev", "phys0", "nodad"}) == 0 &&
           out.ip({"addr", "add", "2001:db8:18::1/64", "dev", "phys1", "nodad"}) == 0 &&
           in.ip({"-6", "route", "add", "default", "via", "2001:db8:18::1", "dev", "phys0"}) == 0;
    }
    if (!ok) {
      TestNamespace::reason() = "cannot build the test network (veth pair)";
      return nullptr;
    }
    return net;
  }
};

}  // namespace zq::platform::testing
