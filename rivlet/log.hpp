#pragma once
// Log targets of the stack. Per-packet lines are TRACE and cost nothing while TRACE is off.

#include <chrono>
#include <string>

#include "runtime/log.hpp"

namespace rivlet {
// A duration as the stack's log lines write it: "2s", "1.5s", "500ms", "250µs", "7ns".
std::string duration_debug(std::chrono::nanoseconds d);

inline constexpr const char* LOG_STACK = "rivlet";
inline constexpr const char* LOG_TCP = "rivlet::stream::tcp";
inline constexpr const char* LOG_TCB = "rivlet::stream::tcb";
inline constexpr const char* LOG_UDP = "rivlet::stream::udp";
}  // namespace rivlet
