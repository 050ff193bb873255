#pragma once
// The decisions of the engine's stall watchdog, one tick at a time. Once a second the engine task
// hands in the tunnel's byte counters and the clock; the watchdog reports a stall (data going out
// and nothing coming back while the link is up, with TCP flows live), its end, the last minute's
// traffic in LinkStatus, and minutes with heavy uploads naming the flows that sent the most.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/direct_rules.hpp"
#include "core/flow_meter.hpp"
#include "core/link_status.hpp"

namespace zq::core {

inline constexpr std::chrono::seconds kWatchdogTick{1};
inline constexpr std::uint64_t kStallBytes = 4096;
inline constexpr std::chrono::seconds kStallTime{5};
inline constexpr std::chrono::seconds kMinute{60};
inline constexpr std::uint64_t kHeavyMinuteBytes = 50ull * 1024 * 1024;  // more than this warns
inline constexpr std::size_t kHeavyMinuteFlows = 3;
inline constexpr std::string_view kEngineLogTarget = "zq_core::engine";

struct WatchdogEvent {
  enum class Level { Info, Warn };
  Level level;
  std::string text;
  friend bool operator==(const WatchdogEvent&, const WatchdogEvent&) = default;
};

class StallWatchdog {
 public:
  // `rx` and `tx` are the tunnel's received and sent byte counters at the start.
  StallWatchdog(Instant now, std::uint64_t rx, std::uint64_t tx);

  // One tick. Updates `link.min_rx`/`min_tx` when a minute closes, and moves the report marks of
  // the registry's meters then. Returns the log events of this tick, in order.
  std::vector<WatchdogEvent> tick(Instant now, std::uint64_t rx, std::uint64_t tx, LinkStatus& link,
                                  MeterRegistry& registry);

  bool stalled() const { return stalled_; }

 private:
  std::uint64_t minute_rx_;
  std::uint64_t minute_tx_;
  Instant minute_start_;
  std::uint64_t mark_rx_;
  std::uint64_t mark_tx_;
  Instant mark_time_;
  bool stalled_ = false;
};

// Writes a tick's events to the log under the engine's target.
void log_watchdog_events(const std::vector<WatchdogEvent>& events);

}  // namespace zq::core
