/*
 * Checks that a Notify stores a single permit, hands it to one waiter at a time and loses nothing
 * to a cancelled wait. Waiters are coroutines on an io_context that the test drives by hand, so
 * each run_until_idle call decides when a wait begins or a wake-up takes effect.
 */
#include "runtime/notify.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "runtime/clock.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::rt {
namespace {

namespace asio = boost::asio;
using testing::start;

TEST(Notify, KeepsAtMostOnePermit) {
  asio::io_context ctx;
  Notify n;
  n.notify();
  n.notify();
  auto first = start(ctx.get_executor(), n.notified());
  auto second = start(ctx.get_executor(), n.notified());
  run_until_idle(ctx);
  EXPECT_TRUE(first->done);
  EXPECT_FALSE(second->done);  // the two notifies counted as one
  n.notify();
  run_until_idle(ctx);
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, WakesOneOfSeveralWaiters) {
  asio::io_context ctx;
  Notify n;
  auto a = start(ctx.get_executor(), n.notified());
  auto b = start(ctx.get_executor(), n.notified());
  run_until_idle(ctx);
  n.notify();
  run_until_idle(ctx);
  // The sum accepts either waiter, so the test does not fix the order of waking.
  EXPECT_EQ(int(a->done) + int(b->done), 1);
  EXPECT_FALSE(n.try_take());  // the permit went to the woken waiter
  n.notify();
  run_until_idle(ctx);
  EXPECT_TRUE(a->done && b->done);
}

TEST(Notify, CancelledWaitLeavesThePermitForTheNext) {
  asio::io_context ctx;
  Notify n;
  asio::cancellation_signal cancel;
  auto cancelled = start(ctx.get_executor(), n.notified(), &cancel);
  run_until_idle(ctx);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(ctx);
  EXPECT_TRUE(cancelled->aborted());
  // Notified only once the wait has ended, so a waiter left registered would swallow this permit.
  n.notify();
  EXPECT_TRUE(n.try_take());
}

}  // namespace
}  // namespace zq::rt
