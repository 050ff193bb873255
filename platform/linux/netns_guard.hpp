#pragma once
// A guard for code that changes links, addresses, routes or DNS: while tests run, it refuses to
// work in the machine's own network namespace, so a faulty test can never cut the machine off.
// Tests turn it on (the namespace helper does so for every test program that includes it); a
// harness can also set the environment variable ORLUNE_NETNS_GUARD to any non-empty value.
//
// The machine's own namespace is PID 1's (when readable) and, for a test program that turned the
// guard on itself, also the one the process started in; a program started by a test inside a test
// namespace with ORLUNE_NETNS_GUARD set may change that namespace. Namespaces are compared per
// thread (/proc/thread-self/ns/net), since a test moves only its own thread into the namespace it
// created.

#include <cstdint>

#include "runtime/error.hpp"

namespace zq::platform {

void enable_namespace_guard();
bool namespace_guard_enabled();

// Success when the guard is off or the calling thread is in a namespace other than the
// machine's own; else an Error of kind Other.
Status check_namespace_allowed();

// The inode number of the calling thread's network namespace (0 when unreadable).
std::uint64_t current_netns_inode();

}  // namespace zq::platform
