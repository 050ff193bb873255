#pragma once
// The logging facade every library reports through: an event has a level, a target (the module
// path, e.g. "zq_core::engine" or "rivlet::stream::tcp") and a message.
//
//   zq::log::info("zq_core::engine", "engine: started with {} relays", n);
//   ZQ_LOG_TRACE("rivlet::stream::tcp", "{} ack {}", key, ack);   // arguments not evaluated when
//   off
//
// Until a sink is installed (the service does so in init_logging) every event is discarded, so
// libraries and tests log without set-up. A disabled level costs one relaxed atomic load; the
// message is only formatted when the level passes the installed threshold. Further named fields
// go into the message as " name=value" after the text.
//
// Events reach the installed spdlog sink as spdlog log messages whose logger name is the target.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

namespace zq::log {

using Level = spdlog::level::level_enum;

namespace detail {
// The lowest level that is passed on; `off` while no sink is installed.
extern std::atomic<int> threshold;
void vemit(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::threshold.load(std::memory_order_relaxed);
}

// Passes one already formatted message on (when its level is enabled).
void emit(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  detail::vemit(level, target, format, fmt::make_format_args(args...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::err, target, format, std::forward<Args>(args)...);
}

// The installed sink and threshold. A null sink discards everything.
struct Installed {
  std::shared_ptr<spdlog::sinks::sink> sink;
  Level threshold = Level::off;
};

// Installs `sink` for events at `threshold` or above; returns what was installed before.
Installed install(std::shared_ptr<spdlog::sinks::sink> sink, Level threshold);
inline Installed uninstall() { return install(nullptr, Level::off); }

// For tests: records every event while alive, then puts back what was installed before.
// Only one capture (or other sink) is active at a time; the process-wide sink is replaced.
class Capture {
 public:
  struct Event {
    Level level;
    std::string target;
    std::string message;
  };

  explicit Capture(Level threshold = Level::trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // True when an event at `level` has `text` in its message (and `target` as target, if given).
  bool contains(Level level, std::string_view text, std::string_view target = {}) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  Installed previous_;
};

}  // namespace zq::log

#define ZQ_LOG(level, target, ...)                                             \
  do {                                                                         \
    if (::zq::log::enabled(level)) ::zq::log::log(level, target, __VA_ARGS__); \
  } while (0)
#define ZQ_LOG_TRACE(target, ...) ZQ_LOG(::zq::log::Level::trace, target, __VA_ARGS__)
#define ZQ_LOG_DEBUG(target, ...) ZQ_LOG(::zq::log::Level::debug, target, __VA_ARGS__)
#define ZQ_LOG_INFO(target, ...) ZQ_LOG(::zq::log::Level::info, target, __VA_ARGS__)
#define ZQ_LOG_WARN(target, ...) ZQ_LOG(::zq::log::Level::warn, target, __VA_ARGS__)
#define ZQ_LOG_ERROR(target, ...) ZQ_LOG(::zq::log::Level::err, target, __VA_ARGS__)
