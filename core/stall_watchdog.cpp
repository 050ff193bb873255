/*
 * Compares successive counter samples in two independent windows: one for stalls, restarted
 * whenever the received counter changes or the link is down, and one for minute totals. tick()
 * returns its findings as events, and log_watchdog_events writes them out. The differences are
 * unsigned, so the counters passed in must not go down between calls.
 */
#include "core/stall_watchdog.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/log.hpp"

namespace zq::core {
namespace {

// Cuts off fractions: 4.9 s counts as 4, so a 5 s limit is met only after five full seconds.
std::int64_t whole_seconds(Instant from, Instant to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

StallWatchdog::StallWatchdog(Instant now, std::uint64_t rx, std::uint64_t tx)
    : minute_rx_(rx),
      minute_tx_(tx),
      minute_start_(now),
      mark_rx_(rx),
      mark_tx_(tx),
      mark_time_(now) {}

std::vector<WatchdogEvent> StallWatchdog::tick(Instant now, std::uint64_t rx, std::uint64_t tx,
                                               LinkStatus& link, MeterRegistry& registry) {
  std::vector<WatchdogEvent> events;
  const bool up = link.is_up();

  if (!up || rx != mark_rx_) {
    // The mark stays put during a stall, so the duration runs from the last sign of life, not from
    // the report: silence from second 0, reported at 5 and broken at 12, is logged as 12 s.
    if (stalled_) {
      events.push_back({WatchdogEvent::Level::Info,
                        fmt::format("stall ended after {} s{}", whole_seconds(mark_time_, now),
                                    up ? "" : " (tunnel lost)")});
      stalled_ = false;
    }
    mark_rx_ = rx;
    mark_tx_ = tx;
    mark_time_ = now;
  } else if (!stalled_ && tx - mark_tx_ >= kStallBytes &&
             whole_seconds(mark_time_, now) >= kStallTime.count() && link.tcp.load() != 0) {
    // Keeps later ticks from reporting the same stall again until the branch above clears it.
    stalled_ = true;
    events.push_back(
        {WatchdogEvent::Level::Info,
         fmt::format("stall: nothing from the server for {} s while sending {} KB, tcp={} udp={}",
                     whole_seconds(mark_time_, now), (tx - mark_tx_) / 1024, link.tcp.load(),
                     link.udp.load())});
  }

  if (whole_seconds(minute_start_, now) >= kMinute.count()) {
    link.min_rx.store((rx - minute_rx_) / 1024);
    link.min_tx.store((tx - minute_tx_) / 1024);
    // Fetched in quiet minutes too, because the call moves the meters' report marks; otherwise a
    // heavy minute would name flows by traffic of earlier minutes.
    auto lines = registry.lock().traffic_report_lines();
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (lines.size() > kHeavyMinuteFlows) lines.resize(kHeavyMinuteFlows);
    const std::uint64_t sent = tx - minute_tx_;
    // Exactly 50 MiB doesn't warn; it takes at least one byte more.
    if (sent > kHeavyMinuteBytes) {
      std::vector<std::string> texts;
      for (auto& line : lines) texts.push_back(std::move(line.second));
      events.push_back(
          {WatchdogEvent::Level::Warn, fmt::format("heavy minute: sent {} MB; the most: {}",
                                                   sent / (1024 * 1024), fmt::join(texts, ", "))});
    }
    minute_rx_ = rx;
    minute_tx_ = tx;
    minute_start_ = now;
  }
  return events;
}

void log_watchdog_events(const std::vector<WatchdogEvent>& events) {
  for (const auto& event : events) {
    log::emit(event.level == WatchdogEvent::Level::Warn ? log::Level::warn : log::Level::info,
              kEngineLogTarget, event.text);
  }
}

}  // namespace zq::core
