#pragma once
// Log targets of the stack. Per-packet lines are TRACE and cost nothing while TRACE is off.

#if __has_include("runtime/log.hpp")
#include "runtime/log.hpp"
#else
#define ZQ_LOG_TRACE(...) do {} while (0)
#define ZQ_LOG_DEBUG(...) do {} while (0)
#define ZQ_LOG_INFO(...) do {} while (0)
#define ZQ_LOG_WARN(...) do {} while (0)
#define ZQ_LOG_ERROR(...) do {} while (0)
#endif

namespace rivlet {
inline constexpr const char* LOG_STACK = "rivlet";
inline constexpr const char* LOG_TCP = "rivlet::stream::tcp";
inline constexpr const char* LOG_TCB = "rivlet::stream::tcb";
inline constexpr const char* LOG_UDP = "rivlet::stream::udp";
}  // namespace rivlet
