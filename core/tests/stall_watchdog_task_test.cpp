/*
 * Runs the watchdog coroutine against the process-wide tunnel counters on a manual clock, and
 * follows it through a stall report, the close of a minute and cancellation. The counters are
 * shared state, so they are reset before the coroutine starts.
 */
#include "core/stall_watchdog_task.hpp"

#include <gtest/gtest.h>

#include "core/tests/engine_harness.hpp"
#include "runtime/log.hpp"
#include "tunnel/counters.hpp"

namespace zq::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(StallWatchdogTask, TicksEverySecondOnTheTunnelCountersUntilStopped) {
  tunnel::reset_counters_for_tests();
  asio::io_context ctx;
  rt::ManualClock clock;
  auto link = std::make_shared<LinkStatus>();
  link->set_state(LinkState::Up);
  link->tcp = 1;
  rt::CancellationToken stop;
  log::Capture capture(log::Level::info);
  // Link and token are parameters, not captures: they are copied into the coroutine frame, which
  // outlives the temporary lambda. The clock is only referenced.
  auto task = testing::spawn(ctx.get_executor(),
                             [](std::shared_ptr<LinkStatus> l, rt::CancellationToken s,
                                rt::Clock& c) -> asio::awaitable<bool> {
                               co_await stall_watchdog(l, s, c);
                               co_return true;
                             }(link, stop, clock));

  rt::advance_and_run(ctx, clock, 0ms);
  // Added after the first run, so these bytes count as sent beyond the watchdog's starting marks.
  tunnel::TX_BYTES += 10 * 1024;
  rt::advance_and_run(ctx, clock, 4s);
  EXPECT_FALSE(capture.contains(log::Level::info, "stall:"));
  rt::advance_and_run(ctx, clock, 1s);
  EXPECT_TRUE(capture.contains(
      log::Level::info, "stall: nothing from the server for 5 s while sending 10 KB, tcp=1 udp=0",
      "zq_core::engine"));

  rt::advance_and_run(ctx, clock, 55s);
  EXPECT_EQ(link->min_tx.load(), 10u);  // the minute closed on the 60th tick

  stop.cancel();
  rt::advance_and_run(ctx, clock, 0ms);
  EXPECT_TRUE(task.ready());
}

}  // namespace
}  // namespace zq::core
