/*
 * Checks a cancellation token through coroutines parked on its cancelled() wait and through direct
 * queries. Copies must act as one token, and cancelling must reach children and grandchildren but
 * neither the parent nor a sibling. Where waits are involved, the context is run until idle before
 * and after the cancel, so each waiter is first parked and then has had its chance to finish.
 */
#include "runtime/cancel.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "runtime/clock.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::rt {
namespace {

namespace asio = boost::asio;
using testing::start;

TEST(CancellationToken, WakesEveryWaiterAndStaysCancelled) {
  asio::io_context ctx;
  CancellationToken token;
  auto copy = token;  // NOLINT(performance-unnecessary-copy-initialization): copies share the state
  auto a = start(ctx.get_executor(), token.cancelled());
  auto b = start(ctx.get_executor(), copy.cancelled());
  run_until_idle(ctx);
  EXPECT_FALSE(a->done || b->done);
  copy.cancel();
  run_until_idle(ctx);
  EXPECT_TRUE(a->done && b->done);
  EXPECT_TRUE(token.is_cancelled());
  auto late = start(ctx.get_executor(), token.cancelled());
  run_until_idle(ctx);
  EXPECT_TRUE(late->done);
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();
  // Cancelled while the root is still live: after root.cancel() every child is cancelled anyway,
  // and a cancel leaking upwards or sideways could no longer be seen.
  sibling.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // a child of a cancelled token starts cancelled
}

TEST(CancellationToken, AbortedWaitUnlinksItself) {
  asio::io_context ctx;
  CancellationToken token;
  asio::cancellation_signal cancel;
  auto w = start(ctx.get_executor(), token.cancelled(), &cancel);
  run_until_idle(ctx);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(ctx);
  EXPECT_TRUE(w->aborted());
  token.cancel();  // must not touch the finished waiter
  run_until_idle(ctx);
}

}  // namespace
}  // namespace zq::rt
