/*
 * Checks a periodic tick driven by a manual clock: when ticks come, which time each one reports,
 * and how it behaves as a branch of select. tick() returns the scheduled time, which differs from
 * the current time when the coroutine is late. The tests therefore compare both against t0, the
 * time at which the interval was made.
 */
#include "runtime/interval.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "runtime/cancel.hpp"
#include "runtime/select.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::rt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::start;

TEST(Interval, FirstTickAtOnceThenOnTheGrid) {
  asio::io_context ctx;
  ManualClock clock;
  const TimePoint t0 = clock.now();
  Interval iv(clock, 5s);
  std::vector<Duration> ticks;
  auto loop = [&]() -> asio::awaitable<void> {
    for (;;) ticks.push_back(co_await iv.tick() - t0);
  };
  asio::cancellation_signal stop;
  auto out = start(ctx.get_executor(), loop(), &stop);
  run_until_idle(ctx);
  EXPECT_EQ(ticks, (std::vector<Duration>{0s}));
  // Passes the grid points at 5 s and 10 s and stops with the loop waiting for 15 s, so the
  // cancellation below hits a wait in progress.
  advance_and_run(ctx, clock, 12s);
  EXPECT_EQ(ticks, (std::vector<Duration>{0s, 5s, 10s}));
  stop.emit(asio::cancellation_type::terminal);
  run_until_idle(ctx);
  EXPECT_TRUE(out->aborted());
  EXPECT_EQ(iv.next_tick() - t0, 15s);  // the cancelled wait consumed no tick
}

TEST(Interval, MissedTicksComeInABurst) {
  asio::io_context ctx;
  ManualClock clock;
  const TimePoint t0 = clock.now();
  Interval iv(clock, 5s);
  std::vector<std::pair<Duration, Duration>> seen;  // (scheduled, observed)
  auto loop = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 6; ++i) {
      TimePoint t = co_await iv.tick();
      seen.emplace_back(t - t0, clock.now() - t0);
    }
  };
  start(ctx.get_executor(), loop());
  run_until_idle(ctx);  // tick at 0
  clock.advance(17s);   // one jump: the machine slept through three ticks
  run_until_idle(ctx);
  // One tick from time 0 plus those due at 5, 10 and 15 s. The loop takes the late three without
  // the clock moving again, then waits for 20 s.
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(seen[i].first, i * 5s);
    EXPECT_EQ(seen[i].second, 17s);  // all delivered at once
  }
  advance_and_run(ctx, clock, 3s);  // 20 s: back on the grid
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4], std::make_pair(Duration(20s), Duration(20s)));
}

TEST(Interval, AsSelectBranchAgainstAStopSignal) {
  asio::io_context ctx;
  ManualClock clock;
  CancellationToken stop;
  Interval iv(clock, 1s);
  int ticks = 0;
  auto watchdog = [&]() -> asio::awaitable<void> {
    for (;;) {
      // The index follows the argument order, so 0 is the stop signal and anything else a tick.
      auto r = co_await select(SelectOrder::Random, stop.source(), iv.source());
      if (r.index() == 0) co_return;
      ++ticks;
    }
  };
  auto out = start(ctx.get_executor(), watchdog());
  advance_and_run(ctx, clock, 10s);
  // Ticks at 0, 1, 2 and so on up to 10 s: the one at the start makes it eleven.
  EXPECT_EQ(ticks, 11);
  stop.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(out->done);
  // The last select was also waiting for the tick at 11 s; losing to the stop signal must withdraw
  // that timer.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace zq::rt
