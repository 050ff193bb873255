#include "runtime/log.hpp"

#include <mutex>
#include <utility>

#include <spdlog/details/log_msg.h>

namespace zq::log {

namespace {

// The sink is swapped rarely (start-up, tests) and read per event; an emitter keeps the sink it
// copied alive until its event is written, so swapping never cuts an event short. A mutex, not
// std::atomic<std::shared_ptr>: libstdc++ 12's load() ends its internal lock with a relaxed
// store, which leaves the read unordered with a later exchange (ThreadSanitizer reports it).
// Never destroyed, so objects that log from their static destructors stay safe.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink;
};
SinkSlot& installed_sink() {
  static auto* slot = new SinkSlot();
  return *slot;
}
std::mutex install_mutex;  // serialises install() so sink and threshold change together

void deliver(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  {
    SinkSlot& slot = installed_sink();
    std::lock_guard lock(slot.mutex);
    sink = slot.sink;
  }
  if (!sink || !sink->should_log(level)) return;
  try {
    sink->log(spdlog::details::log_msg(spdlog::string_view_t(target.data(), target.size()), level,
                                       spdlog::string_view_t(message.data(), message.size())));
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace

namespace detail {

std::atomic<int> threshold{static_cast<int>(Level::off)};

void vemit(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer text;
  try {
    fmt::vformat_to(fmt::appender(text), format, args);
  } catch (...) {
    return;
  }
  deliver(level, target, std::string_view(text.data(), text.size()));
}

}  // namespace detail

void emit(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  deliver(level, target, message);
}

Installed install(std::shared_ptr<spdlog::sinks::sink> sink, Level threshold) {
  std::lock_guard lock(install_mutex);
  Installed previous;
  previous.threshold = static_cast<Level>(detail::threshold.load(std::memory_order_relaxed));
  if (!sink) threshold = Level::off;
  // Close the gate first so no event reaches a sink at the old threshold, then open it again.
  detail::threshold.store(static_cast<int>(Level::off), std::memory_order_relaxed);
  {
    SinkSlot& slot = installed_sink();
    std::lock_guard slot_lock(slot.mutex);
    previous.sink = std::exchange(slot.sink, std::move(sink));
  }
  detail::threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
  return previous;
}

struct Capture::Sink final : spdlog::sinks::sink {
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex);
    events.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  mutable std::mutex mutex;
  std::vector<Event> events;
};

Capture::Capture(Level threshold)
    : sink_(std::make_shared<Sink>()), previous_(install(sink_, threshold)) {}

Capture::~Capture() { install(std::move(previous_.sink), previous_.threshold); }

std::vector<Capture::Event> Capture::events() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->events;
}

bool Capture::contains(Level level, std::string_view text, std::string_view target) const {
  std::lock_guard lock(sink_->mutex);
  for (const Event& event : sink_->events) {
    if (event.level == level && event.message.find(text) != std::string::npos &&
        (target.empty() || event.target == target)) {
      return true;
    }
  }
  return false;
}

}  // namespace zq::log
