#pragma once
// Log targets of the stack. Per-packet lines are TRACE and cost nothing while TRACE is off.

#include "runtime/log.hpp"

namespace rivlet {
inline constexpr const char* LOG_STACK = "rivlet";
inline constexpr const char* LOG_TCP = "rivlet::stream::tcp";
inline constexpr const char* LOG_TCB = "rivlet::stream::tcb";
inline constexpr const char* LOG_UDP = "rivlet::stream::udp";
}  // namespace rivlet
