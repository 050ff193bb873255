/*
 * Feeds the stall watchdog made-up times and byte counts and compares the events that each tick
 * returns. No coroutine or real clock is involved: a test changes the counters or the link, then
 * calls tick_at with a later instant. The last test covers the separate step that writes events to
 * the log.
 */
#include "core/stall_watchdog.hpp"

#include <gtest/gtest.h>

#include "runtime/log.hpp"

namespace zq::core {
namespace {

using namespace std::chrono_literals;
using Level = WatchdogEvent::Level;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Well away from zero, as are the starting counters below, so the expected figures come out right
// only if they are measured from the starting marks.
const Instant t0{std::chrono::hours(1)};

// Drives a watchdog tick by tick on a fake clock and fake counters.
struct WatchdogRun {
  // Member order matters: dog is built from rx and tx, so both must be declared, and thereby
  // initialised, before it.
  LinkStatus link;
  MeterRegistry registry;
  std::uint64_t rx = 1000, tx = 2000;
  Instant now = t0;
  StallWatchdog dog{t0, rx, tx};

  WatchdogRun() { link.set_state(LinkState::Up); }
  std::vector<WatchdogEvent> tick_at(Instant at) {
    now = at;
    return dog.tick(now, rx, tx, link, registry);
  }
};

TEST(StallWatchdog, ReportsAStallOnceAfterFiveSilentSecondsAndItsEnd) {
  WatchdogRun run;
  run.link.tcp = 2;
  run.link.udp = 1;
  EXPECT_TRUE(run.tick_at(t0).empty());  // the immediate first tick
  run.tx += 10 * 1024;
  for (auto t : {1s, 2s, 3s, 4s}) EXPECT_TRUE(run.tick_at(t0 + t).empty()) << t.count();
  EXPECT_TRUE(run.tick_at(t0 + 5s - 1ms).empty());  // 4 whole seconds
  EXPECT_EQ(run.tick_at(t0 + 5s),
            (std::vector<WatchdogEvent>{
                {Level::Info,
                 "stall: nothing from the server for 5 s while sending 10 KB, tcp=2 udp=1"}}));
  EXPECT_TRUE(run.dog.stalled());
  run.tx += 50 * 1024;
  EXPECT_TRUE(run.tick_at(t0 + 6s).empty());  // reported once
  run.rx += 1;
  // The duration runs from the last byte received, not from the report at 5 s, and is cut to whole
  // seconds: 9.5 s gives 9. A single received byte is enough to end the stall.
  EXPECT_EQ(run.tick_at(t0 + 9s + 500ms),
            (std::vector<WatchdogEvent>{{Level::Info, "stall ended after 9 s"}}));
  EXPECT_FALSE(run.dog.stalled());
}

TEST(StallWatchdog, NoStallWithoutTcpFlowsOrWithTooLittleSent) {
  WatchdogRun udp_only;
  udp_only.link.udp = 4;
  udp_only.tx += 100 * 1024;
  EXPECT_TRUE(udp_only.tick_at(t0 + 10s).empty());

  WatchdogRun little;
  little.link.tcp = 1;
  little.tx += 4095;
  EXPECT_TRUE(little.tick_at(t0 + 10s).empty());
  // This brings the total to 4096 bytes, the least that counts as sending. The quiet tick at 10 s
  // did not move the mark, or the earlier 4095 would be lost.
  little.tx += 1;
  EXPECT_EQ(little.tick_at(t0 + 11s).size(), 1u);
}

TEST(StallWatchdog, LosingTheLinkEndsAStallAndResetsTheMarks) {
  WatchdogRun run;
  run.link.tcp = 1;
  run.tx += 8192;
  ASSERT_EQ(run.tick_at(t0 + 7s).size(), 1u);
  run.link.set_state(LinkState::Connecting);
  // Losing the link closes the open stall with its own wording, though nothing was received.
  EXPECT_EQ(run.tick_at(t0 + 8s),
            (std::vector<WatchdogEvent>{{Level::Info, "stall ended after 8 s (tunnel lost)"}}));
  // While not up, nothing is reported however much goes out.
  run.tx += 100000;
  EXPECT_TRUE(run.tick_at(t0 + 20s).empty());
}

TEST(StallWatchdog, HeavyMinuteNamesTheThreeFlowsThatSentTheMost) {
  WatchdogRun run;
  auto a = run.registry.register_meter("tcp a");
  auto b = run.registry.register_meter("tcp b");
  auto c = run.registry.register_meter("tcp c");
  auto d = run.registry.register_meter("udp d");
  // Only sent bytes rank the flows: d received 300 MiB and still comes after c, which sent the
  // same 20 MiB. The flows add up to 71 MiB, yet the event says 60 because its total comes from
  // the tunnel counter.
  a->counters->sent += 1 * kMiB;
  b->counters->sent += 30 * kMiB;
  c->counters->sent += 20 * kMiB;
  d->counters->sent += 20 * kMiB;
  d->counters->received += 300 * kMiB;
  run.rx += 2048 * 1024;
  run.tx += 60 * kMiB;
  EXPECT_TRUE(run.tick_at(t0 + 59s + 999ms).empty());
  EXPECT_EQ(run.tick_at(t0 + 60s),
            (std::vector<WatchdogEvent>{{Level::Warn,
                                         "heavy minute: sent 60 MB; the most: tcp b ↑30MB ↓0MB, "
                                         "tcp c ↑20MB ↓0MB, udp d ↑20MB ↓300MB"}}));
  // The minute figures are in KiB: 2048 * 1024 bytes give 2048.
  EXPECT_EQ(run.link.min_rx.load(), 2048u);
  EXPECT_EQ(run.link.min_tx.load(), 60u * 1024);

  // The next minute: exactly 50 MiB is not heavy; every meter's mark moved anyway.
  run.tx += 50 * kMiB;
  EXPECT_TRUE(run.tick_at(t0 + 120s).empty());
  EXPECT_EQ(run.link.min_rx.load(), 0u);
  EXPECT_EQ(run.link.min_tx.load(), 50u * 1024);
  EXPECT_EQ(d->last_sent.load(), 20 * kMiB);
}

TEST(StallWatchdog, HeavyMinuteWithoutFlowsHasAnEmptyList) {
  WatchdogRun run;
  run.tx += 51 * kMiB;
  // A tick that comes late, at 61 s, still closes the minute.
  EXPECT_EQ(run.tick_at(t0 + 61s),
            (std::vector<WatchdogEvent>{{Level::Warn, "heavy minute: sent 51 MB; the most: "}}));
}

TEST(StallWatchdog, EventsGoToTheEngineLogAtTheirLevels) {
  log::Capture capture;
  log_watchdog_events({{Level::Info, "stall ended after 3 s"}, {Level::Warn, "heavy minute: x"}});
  EXPECT_TRUE(capture.contains(log::Level::info, "stall ended after 3 s", "zq_core::engine"));
  EXPECT_TRUE(capture.contains(log::Level::warn, "heavy minute: x", "zq_core::engine"));
}

}  // namespace
}  // namespace zq::core
