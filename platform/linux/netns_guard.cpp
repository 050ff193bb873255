#include "platform/linux/netns_guard.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

namespace zq::platform {
namespace {

std::uint64_t inode_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return 0;
  return st.st_ino;
}

// Read while the process starts, before any test thread can move to another namespace.
const std::uint64_t home_netns = inode_of("/proc/thread-self/ns/net");

std::atomic<bool> guard_on{false};

}  // namespace

void enable_namespace_guard() { guard_on.store(true); }

bool namespace_guard_enabled() {
  if (guard_on.load()) return true;
  const char* env = std::getenv("ORLUNE_NETNS_GUARD");
  return env != nullptr && *env != '\0';
}

std::uint64_t current_netns_inode() { return inode_of("/proc/thread-self/ns/net"); }

Status check_namespace_allowed() {
  if (!namespace_guard_enabled()) return {};
  const std::uint64_t here = current_netns_inode();
  const std::uint64_t init = inode_of("/proc/1/ns/net");
  // A test program's own starting namespace counts as the machine's; a program that a test
  // started inside a namespace of its own (guard by environment) only refuses PID 1's.
  const bool in_process = guard_on.load();
  if (here == 0 || (in_process && here == home_netns) || (init != 0 && here == init)) {
    return other_error("refusing to change the network of the machine's own namespace in a test");
  }
  return {};
}

}  // namespace zq::platform
