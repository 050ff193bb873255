/*
 * Checks that reconnect requests do not add up: those made while nobody waits leave one wake-up,
 * and a later one goes to the waiter.
 */
#include "core/reconnect.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "runtime/clock.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::core {
namespace {

TEST(Reconnect, RequestsWhileNobodyWaitsCountAsOne) {
  boost::asio::io_context ctx;
  ReconnectNotify notify;
  request_reconnect(notify);
  request_reconnect(notify);
  auto first = rt::testing::start(ctx.get_executor(), notify.notified());
  auto second = rt::testing::start(ctx.get_executor(), notify.notified());
  rt::run_until_idle(ctx);
  EXPECT_TRUE(first->done);
  // Both requests were spent on the first waiter, so this one waits on.
  EXPECT_FALSE(second->done);
  request_reconnect(notify);  // wakes the watcher that waits
  rt::run_until_idle(ctx);
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(notify.try_take());
}

}  // namespace
}  // namespace zq::core
