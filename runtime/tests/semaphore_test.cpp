#include "runtime/semaphore.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/clock.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::rt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::start;

// Acquires n permits and keeps them (as a send window consumes its credit).
asio::awaitable<bool> take(Semaphore& s, std::uint64_t n) {
  auto p = co_await s.acquire(n);
  if (!p) co_return false;
  p->forget();
  co_return true;
}

TEST(Semaphore, LargeWaiterIsServedBeforeLaterSmallOnes) {
  asio::io_context ctx;
  Semaphore s(0);
  auto big = start(ctx.get_executor(), take(s, 10));
  run_until_idle(ctx);
  auto small = start(ctx.get_executor(), take(s, 1));
  run_until_idle(ctx);
  s.add(5);
  run_until_idle(ctx);
  EXPECT_FALSE(big->done);
  EXPECT_FALSE(small->done);       // 5 permits would serve it, but it is behind the big one
  EXPECT_FALSE(s.try_acquire(1));  // nor may anyone jump the queue
  s.add(6);
  run_until_idle(ctx);
  EXPECT_TRUE(big->done && small->done);
  EXPECT_EQ(s.available(), 0u);
}

TEST(Semaphore, CancelledHeadLetsTheOthersThrough) {
  asio::io_context ctx;
  Semaphore s(3);
  asio::cancellation_signal cancel;
  auto big = start(ctx.get_executor(), take(s, 100), &cancel);
  run_until_idle(ctx);
  auto small = start(ctx.get_executor(), take(s, 2));
  run_until_idle(ctx);
  EXPECT_FALSE(small->done);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(ctx);
  EXPECT_TRUE(big->aborted());
  EXPECT_TRUE(small->done);
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, DroppedPermitsReturnForgottenOnesDoNot) {
  asio::io_context ctx;
  Semaphore s(10);
  {
    auto p = s.try_acquire(4);
    ASSERT_TRUE(p);
    EXPECT_EQ(s.available(), 6u);
  }
  EXPECT_EQ(s.available(), 10u);
  auto p = s.try_acquire(4);
  p->forget();
  EXPECT_EQ(s.available(), 6u);

  // A grant whose result is thrown away (the losing side of `||`) gives the permits back.
  using namespace asio::experimental::awaitable_operators;
  ManualClock clock;
  auto racer = [&]() -> asio::awaitable<void> { co_await (s.acquire(6) || clock.sleep_for(1s)); };
  auto r = start(ctx.get_executor(), racer());
  run_until_idle(ctx);
  ASSERT_TRUE(r->done);
  EXPECT_EQ(s.available(), 6u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  asio::io_context ctx;
  Semaphore s(1);
  auto waiting = start(ctx.get_executor(), take(s, 5));
  run_until_idle(ctx);
  s.close();
  run_until_idle(ctx);
  EXPECT_EQ(waiting->value, std::optional<bool>(false));
  auto late = start(ctx.get_executor(), take(s, 1));
  run_until_idle(ctx);
  EXPECT_EQ(late->value, std::optional<bool>(false));
  EXPECT_FALSE(s.try_acquire(1));
  EXPECT_TRUE(s.is_closed());
}

TEST(Semaphore, AddSaturates) {
  Semaphore s(~std::uint64_t(0) - 1);
  s.add(5);
  EXPECT_EQ(s.available(), ~std::uint64_t(0));
}

TEST(Semaphore, PermitsAreConservedAcrossThreads) {
  // Coroutines on a 2-thread context take and give back random-sized permits while an OS
  // thread adds credit; at the end every permit is accounted for.
  constexpr int kWorkers = 6, kRounds = 2000;
  asio::io_context ctx;
  Semaphore s(8);
  std::atomic<int> finished{0};
  auto worker = [&](int id) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto p = co_await s.acquire(1 + (i + id) % 8);
      if (!p) break;
    }
    ++finished;
  };
  for (int i = 0; i < kWorkers; ++i) start(asio::make_strand(ctx), worker(i));
  std::thread adder([&] {
    for (int i = 0; i < 100; ++i) s.add(1);
  });
  std::thread r1([&] { ctx.run(); });
  std::thread r2([&] { ctx.run(); });
  adder.join();
  r1.join();
  r2.join();
  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_EQ(s.available(), 108u);
}

}  // namespace
}  // namespace zq::rt
