/*
 * Checks a clock whose time is moved by hand, and briefly the real one, by letting coroutines
 * sleep on them. The manual tests start the sleepers, run the context until idle so that their
 * timers are armed, move the time, and run again so that woken coroutines continue.
 * pending_timers() then shows whether a finished, cancelled or destroyed sleep left a timer
 * behind.
 */
#include "runtime/clock.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/tests/spawn_util.hpp"

namespace zq::rt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::start;

TEST(ManualClock, FiresTimersInDeadlineOrderOnAdvance) {
  asio::io_context ctx;
  ManualClock clock;
  std::vector<int> order;
  auto sleeper = [&](int id, Duration d) -> asio::awaitable<void> {
    co_await clock.sleep_for(d);
    order.push_back(id);
  };
  start(ctx.get_executor(), sleeper(3, 30s));
  start(ctx.get_executor(), sleeper(1, 10s));
  start(ctx.get_executor(), sleeper(2, 20s));
  start(ctx.get_executor(), sleeper(4, 20s));  // same deadline as 2, armed later
  run_until_idle(ctx);
  EXPECT_EQ(clock.pending_timers(), 4u);

  // One second short of the earliest deadline, so nothing may fire. The next jump ends at 109 s,
  // beyond the last deadline of 30 s.
  clock.advance(9s);
  run_until_idle(ctx);
  EXPECT_TRUE(order.empty());

  clock.advance(100s);  // one jump past all of them
  run_until_idle(ctx);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(ManualClock, AdvanceAndRunFollowsTimersArmedOnTheWay) {
  asio::io_context ctx;
  ManualClock clock;
  const TimePoint t0 = clock.now();
  std::vector<Duration> woke;
  // A loop of 1 s sleeps over a 600 s span: every step must fire, in real milliseconds.
  auto loop = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 600; ++i) {
      co_await clock.sleep_for(1s);
      woke.push_back(clock.now() - t0);
    }
  };
  auto out = start(ctx.get_executor(), loop());
  // Each sleep is armed only after the one before it has fired, so the clock must stop at every
  // deadline on the way. After a single advance(600s) the first wake would already read 600 s
  // instead of 1 s.
  advance_and_run(ctx, clock, 600s);
  ASSERT_TRUE(out->done);
  ASSERT_EQ(woke.size(), 600u);
  EXPECT_EQ(woke.front(), 1s);
  EXPECT_EQ(woke.back(), 600s);
  EXPECT_EQ(clock.now() - t0, 600s);
}

TEST(ManualClock, WallTimeMovesWithAdvanceAndJumpsAlone) {
  ManualClock clock(WallTime(std::chrono::milliseconds(1'000'000)));
  const TimePoint t0 = clock.now();
  EXPECT_EQ(clock.unix_ms(), 1'000'000u);
  clock.advance(5s);
  EXPECT_EQ(clock.unix_ms(), 1'005'000u);
  clock.jump_wall(20s);
  EXPECT_EQ(clock.unix_ms(), 1'025'000u);
  EXPECT_EQ(clock.now() - t0, 5s);  // steady time did not see the jump
  clock.set_wall(WallTime(std::chrono::milliseconds(-5)));
  EXPECT_EQ(clock.unix_ms(), 0u);  // before 1970 reads as 0
}

TEST(ManualClock, CancelledSleepLeavesNoTimerBehind) {
  asio::io_context ctx;
  ManualClock clock;
  asio::cancellation_signal cancel;
  auto out = start(ctx.get_executor(), clock.sleep_for(600s), &cancel);
  run_until_idle(ctx);
  EXPECT_EQ(clock.pending_timers(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(ctx);
  ASSERT_TRUE(out->done);
  EXPECT_TRUE(out->aborted());
  EXPECT_EQ(clock.pending_timers(), 0u);
  clock.advance(601s);  // nothing left to fire into a finished coroutine
  run_until_idle(ctx);
}

TEST(ManualClock, WithTimeoutGivesResultOrNothing) {
  asio::io_context ctx;
  ManualClock clock;
  auto slow = [&](Duration d) -> asio::awaitable<int> {
    co_await clock.sleep_for(d);
    co_return 7;
  };
  auto fast = start(ctx.get_executor(), with_timeout(clock, 12s, slow(3s)));
  auto late = start(ctx.get_executor(), with_timeout(clock, 12s, slow(30s)));
  auto void_late = start(ctx.get_executor(), with_timeout(clock, 1s, clock.sleep_for(2s)));
  // Within these 60 s, fast ends at 3 s, late is cut off at 12 s although it needs 30 s, and
  // void_late at 1 s although it needs 2 s.
  advance_and_run(ctx, clock, 60s);
  ASSERT_TRUE(fast->done && late->done && void_late->done);
  // The outer optional says whether the coroutine returned, the inner one is the answer of
  // with_timeout, empty on a time-out. A void operation has no value to wrap, so there the answer
  // is a bool.
  EXPECT_EQ(fast->value, std::optional<std::optional<int>>(7));
  ASSERT_TRUE(late->value.has_value());
  EXPECT_FALSE(late->value->has_value());
  EXPECT_EQ(void_late->value, std::optional<bool>(false));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(ManualClock, DestroyingTheContextWithASleeperIsClean) {
  // Clock and outcome are declared outside the block because both are inspected after the context,
  // and the sleeping frame with it, has been destroyed.
  ManualClock clock;
  std::shared_ptr<testing::Outcome<void>> out;
  {
    asio::io_context ctx;
    out = start(ctx.get_executor(), clock.sleep_for(600s));
    run_until_idle(ctx);
    EXPECT_EQ(clock.pending_timers(), 1u);
  }
  EXPECT_FALSE(out->done);
  EXPECT_EQ(clock.pending_timers(), 0u);  // the destroyed frame withdrew its timer
  clock.advance(601s);
}

TEST(SystemClock, SleepsAndWatchesOnTheRealClock) {
  asio::io_context ctx;
  SystemClock& clock = SystemClock::instance();
  const TimePoint t0 = clock.now();
  auto out = start(ctx.get_executor(), clock.sleep_for(2ms));
  // The qualified name calls the version in Clock itself, without virtual dispatch, so that path
  // is also tried on real time.
  auto generic = start(ctx.get_executor(), clock.Clock::sleep_until(t0 + 2ms));
  // Really blocks, and returns once the context has no work left, so both sleeps have ended before
  // the checks.
  ctx.run();
  EXPECT_TRUE(out->done && !out->error);
  EXPECT_TRUE(generic->done && !generic->error);
  EXPECT_GE(clock.now() - t0, 2ms);
  EXPECT_GT(clock.unix_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace zq::rt
