/*
 * Checks that a TaskSet hands back one outcome per spawned task, as a value, an error or a
 * cancellation, and that a task counts towards its size until that outcome is taken. Outcomes are
 * collected by awaiting join_next, by polling try_join_next or through a select branch. Most tests
 * step the context by hand with a manual clock, so tasks spawned or aborted change state only when
 * the context runs; the last one joins tasks while two threads run the context.
 */
#include "runtime/task_set.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::rt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::start;

TEST(TaskSet, ResultsComeInOrderOfCompletion) {
  asio::io_context ctx;
  ManualClock clock;
  TaskSet<int> set(ctx.get_executor());
  auto after = [&](Duration d, int v) -> asio::awaitable<int> {
    co_await clock.sleep_for(d);
    // Thrown after the sleep, so the failure takes its place in the completion order like a normal
    // result.
    if (v < 0) throw std::runtime_error("attempt failed");
    co_return v;
  };
  set.spawn(after(1400ms, 3));
  set.spawn(after(0ms, 1));
  set.spawn(after(700ms, -2));
  EXPECT_EQ(set.size(), 3u);
  std::vector<int> order;
  auto joiner = [&]() -> asio::awaitable<void> {
    // With no tasks left in the set, join_next gives an empty optional, which ends the loop.
    while (auto o = co_await set.join_next()) {
      if (o->ok()) {
        order.push_back(o->value());
      } else {
        EXPECT_FALSE(o->cancelled());
        order.push_back(-2);
      }
    }
  };
  auto j = start(ctx.get_executor(), joiner());
  // Two seconds cover the longest sleep of 1400 ms. The tasks end at 0, 700 and 1400 ms, hence 1,
  // -2, 3 and not the order of spawning.
  advance_and_run(ctx, clock, 2s);
  EXPECT_TRUE(j->done);
  EXPECT_EQ(order, (std::vector<int>{1, -2, 3}));
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, ShutdownCancelsEveryTaskAndWaitsForThem) {
  asio::io_context ctx;
  ManualClock clock;
  TaskSet<> set(ctx.get_executor());
  std::atomic<int> cleaned{0};
  auto stubborn = [&]() -> asio::awaitable<void> {
    // Counts when the coroutine's scope is left, which here happens through cancellation, long
    // before the 600 s are over.
    detail::ScopeExit count([&] { ++cleaned; });
    co_await clock.sleep_for(600s);
  };
  for (int i = 0; i < 3; ++i) set.spawn(stubborn());
  // Lets the tasks reach their sleep first, so that the shutdown meets tasks with a live scope
  // guard and a pending timer.
  run_until_idle(ctx);
  auto s = start(ctx.get_executor(), set.shutdown());
  run_until_idle(ctx);
  EXPECT_TRUE(s->done);
  EXPECT_EQ(cleaned.load(), 3);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(TaskSet, AbortedTasksReportCancelled) {
  asio::io_context ctx;
  TaskSet<int> set(ctx.get_executor());
  Notify never;
  auto waits = [&]() -> asio::awaitable<int> {
    co_await never.notified();
    co_return 1;
  };
  set.spawn(waits());
  run_until_idle(ctx);
  set.abort_all();
  run_until_idle(ctx);
  auto o = set.try_join_next();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->cancelled());
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, SelectBranchAndDestroyedContext) {
  ManualClock clock;
  // Declared outside the block so that the set outlives its context and can still be asked for
  // outcomes afterwards.
  std::optional<TaskSet<int>> set;
  {
    asio::io_context ctx;
    set.emplace(ctx.get_executor());
    auto quick = []() -> asio::awaitable<int> { co_return 5; };
    auto slow = [&]() -> asio::awaitable<int> {
      co_await clock.sleep_for(1h);
      co_return 6;
    };
    set->spawn(slow());
    set->spawn(quick());
    auto r = start(ctx.get_executor(),
                   select(SelectOrder::Random, set->source(), Deadline(clock, clock.now() + 1s)));
    run_until_idle(ctx);
    ASSERT_TRUE(r->value);
    ASSERT_EQ(r->value->index(), 0u);
    EXPECT_EQ(std::get<0>(*r->value).value(), 5);
    // The select took the outcome of the quick task, so only the slow one is left.
    EXPECT_EQ(set->size(), 1u);
    set->spawn(quick());  // never gets to run
  }
  // The context went away with the slow task and the one that never started: both left the set
  // as cancelled.
  for (int i = 0; i < 2; ++i) {
    auto o = set->try_join_next();
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->cancelled());
  }
  EXPECT_TRUE(set->empty());
  set.reset();
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(TaskSet, ManyTasksOnTwoThreads) {
  asio::io_context ctx;
  TaskSet<int> set(ctx.get_executor());
  auto work = [](int i) -> asio::awaitable<int> { co_return i; };
  long sum = 0;
  int joined = 0;
  auto joiner = [&]() -> asio::awaitable<void> {
    while (auto o = co_await set.join_next()) {
      sum += o->value();
      ++joined;
    }
  };
  for (int i = 0; i < 1000; ++i) set.spawn(work(i));
  // The strand keeps the joiner's steps from overlapping while two threads run the context, so sum
  // and joined can be plain variables.
  auto j = start(asio::make_strand(ctx), joiner());
  std::thread a([&] { ctx.run(); });
  std::thread b([&] { ctx.run(); });
  a.join();
  b.join();
  EXPECT_TRUE(j->done);
  EXPECT_EQ(joined, 1000);
  // The values 0 to 999 add up to 499500; together with the count this shows that no outcome was
  // lost or handed out twice.
  EXPECT_EQ(sum, 999L * 1000 / 2);
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace zq::rt
