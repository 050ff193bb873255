#include "runtime/channel.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/clock.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::rt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::start;

TEST(Channel, BoundedSendWaitsForRoomAndKeepsOrder) {
  asio::io_context ctx;
  // Named halves rather than a structured binding: lambdas capture them (clang 14 cannot).
  auto channel = make_channel<int>(2);
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto producer = [](Sender<int> tx) -> asio::awaitable<int> {
    int sent = 0;
    for (int i = 0; i < 5; ++i)
      if (co_await tx.send(i)) ++sent;
    co_return sent;
  };
  auto p = start(ctx.get_executor(), producer(tx));
  run_until_idle(ctx);
  EXPECT_FALSE(p->done);  // two queued, the third waits for room
  EXPECT_EQ(rx.size(), 2u);

  std::vector<int> got;
  auto consumer = [&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.receive()) got.push_back(*v);
  };
  auto c = start(ctx.get_executor(), consumer());
  run_until_idle(ctx);
  EXPECT_TRUE(p->done);
  EXPECT_EQ(p->value, std::optional<int>(5));
  EXPECT_FALSE(c->done);  // our `tx` still lives
  tx = Sender<int>();     // last sender gone: the receiver drains, then sees the end
  run_until_idle(ctx);
  EXPECT_TRUE(c->done);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A channel that weighs its items holds them up to its capacity in weight: here a string weighs
// its length.
TEST(Channel, WeighedItemsFillTheCapacityByWeight) {
  asio::io_context ctx;
  auto [tx, rx] =
      make_channel<std::string>(4, [](const std::string& s) -> std::size_t { return s.size(); });
  EXPECT_EQ(tx.try_send(std::string("ab")), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::string("cde")), SendStatus::Full);  // 2 + 3 > 4
  EXPECT_EQ(tx.try_send(std::string("f")), SendStatus::Sent);
  EXPECT_EQ(tx.queued_weight(), 3u);
  EXPECT_EQ(tx.size(), 2u);

  // A sender that does not fit waits until an item taken makes room for it.
  auto send = [](Sender<std::string> tx, std::string v) -> asio::awaitable<bool> {
    co_return co_await tx.send(std::move(v));
  };
  auto first = start(ctx.get_executor(), send(tx, "g"));
  auto second = start(ctx.get_executor(), send(tx, "h"));
  run_until_idle(ctx);
  EXPECT_TRUE(first->done);  // 3 + 1 fits
  EXPECT_FALSE(second->done);
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("ab"));
  run_until_idle(ctx);
  EXPECT_TRUE(second->done);
  EXPECT_EQ(tx.queued_weight(), 3u);

  // Waiting senders keep their order: one that does not fit the room yet is not overtaken by a
  // lighter one behind it.
  while (rx.try_receive()) {
  }
  EXPECT_EQ(tx.try_send(std::string("ab")), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::string("cd")), SendStatus::Sent);
  auto big = start(ctx.get_executor(), send(tx, "xyz"));
  auto small = start(ctx.get_executor(), send(tx, "q"));
  run_until_idle(ctx);
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("ab"));
  run_until_idle(ctx);
  EXPECT_FALSE(big->done);
  EXPECT_FALSE(small->done);  // it would fit, but it came second
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("cd"));
  run_until_idle(ctx);
  EXPECT_TRUE(big->done && small->done);
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("xyz"));
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("q"));

  // An item heavier than the whole capacity goes in once the channel is empty.
  EXPECT_EQ(tx.try_send(std::string("f")), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::string("heavy")), SendStatus::Full);
  while (rx.try_receive()) {
  }
  EXPECT_EQ(tx.queued_weight(), 0u);
  EXPECT_EQ(tx.try_send(std::string("heavy")), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::string("i")), SendStatus::Full);
}

TEST(Channel, TrySendLeavesTheValueOnFailure) {
  auto [tx, rx] = make_channel<std::string>(1);
  std::string a = "first", b = "second";
  EXPECT_EQ(tx.try_send(std::move(a)), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::move(b)), SendStatus::Full);
  // NOLINTNEXTLINE(bugprone-use-after-move): what this test checks
  EXPECT_EQ(b, "second");
  rx.close();
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_EQ(tx.try_send(std::move(b)), SendStatus::Closed);
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_EQ(b, "second");
  // Items queued before close() stay receivable; then the channel is finished.
  EXPECT_EQ(rx.try_receive(), std::optional<std::string>("first"));
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, ClosingWakesEveryoneWaiting) {
  // Cases: who goes away while the other side waits.
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    auto sender = start(ctx.get_executor(), tx.send(2));  // waits for room
    run_until_idle(ctx);
    ASSERT_FALSE(sender->done);
    if (c == 0) rx = Receiver<int>();  // receiver dropped: queued item dropped too
    if (c == 1) rx.close();
    if (c == 2) tx.close();
    run_until_idle(ctx);
    ASSERT_TRUE(sender->done);
    EXPECT_EQ(sender->value, std::optional<bool>(false));
    if (c != 0) {
      auto r1 = start(ctx.get_executor(), rx.receive());
      auto r2 = start(ctx.get_executor(), rx.receive());
      run_until_idle(ctx);
      EXPECT_EQ(r1->value, std::optional<std::optional<int>>(1));
      EXPECT_EQ(r2->value, std::optional<std::optional<int>>(std::in_place, std::nullopt));
    }
  }
}

TEST(Channel, UnboundedNeverWaitsAndEndsWithLastSender) {
  asio::io_context ctx;
  auto [tx, rx] = make_unbounded_channel<int>();
  auto tx2 = tx;
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.try_send(int(i)), SendStatus::Sent);
  tx = Sender<int>();
  EXPECT_FALSE(rx.is_closed());  // tx2 still lives
  tx2 = Sender<int>();
  EXPECT_TRUE(rx.is_closed());
  long sum = 0;
  while (auto v = rx.try_receive()) sum += *v;
  EXPECT_EQ(sum, 10000L * 9999 / 2);
  auto end = start(ctx.get_executor(), rx.receive());
  run_until_idle(ctx);
  EXPECT_EQ(end->value, std::optional<std::optional<int>>(std::in_place, std::nullopt));
}

TEST(Channel, CancelledReceiveTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  ManualClock clock;
  auto channel = make_channel<int>(4);
  auto& tx = channel.first;
  auto& rx = channel.second;
  // A receive that loses to a time-out leaves the channel as it was.
  auto timed = [&]() -> asio::awaitable<bool> {
    auto r = co_await (rx.receive() || clock.sleep_for(60s));
    co_return r.index() == 1;
  };
  auto t = start(ctx.get_executor(), timed());
  advance_and_run(ctx, clock, 60s);
  ASSERT_TRUE(t->done);
  EXPECT_EQ(t->value, std::optional<bool>(true));
  ASSERT_EQ(tx.try_send(42), SendStatus::Sent);
  auto r = start(ctx.get_executor(), rx.receive());
  run_until_idle(ctx);
  EXPECT_EQ(r->value, std::optional<std::optional<int>>(42));
}

TEST(Channel, ReceiveLosingARaceOnAStrandKeepsTheItem) {
  // The time-out and the item become ready in the same instant, time-out first: the receive is
  // woken but cancelled before it runs, and must leave the item in the channel.
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  ManualClock clock;
  auto channel = make_channel<int>(4);
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto timed = [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (rx.receive() || clock.sleep_for(1s));
    co_return r.index();
  };
  auto t = start(asio::make_strand(ctx), timed());
  run_until_idle(ctx);
  clock.advance(1s);
  ASSERT_EQ(tx.try_send(42), SendStatus::Sent);
  run_until_idle(ctx);
  ASSERT_TRUE(t->done);
  EXPECT_EQ(t->value, std::optional<std::size_t>(1));
  EXPECT_EQ(rx.try_receive(), std::optional<int>(42));
}

TEST(Channel, ContextDestroyedWhileWaitingThenSendFromAnotherThread) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  {
    asio::io_context ctx;
    auto recv = [](Receiver<std::unique_ptr<int>> rx) -> asio::awaitable<void> {
      co_await rx.receive();
    };
    start(ctx.get_executor(), recv(std::move(rx)));
    run_until_idle(ctx);
  }
  // The frame owned the receiver: destroying the context destroyed it, closing the channel.
  std::thread t([tx = tx]() mutable { EXPECT_FALSE(tx.blocking_send(std::make_unique<int>(1))); });
  t.join();
}

TEST(Channel, ManyThreadsIntoOneConsumer) {
  // Four OS threads (blocking sends) and two coroutines on a 2-thread context feed one bounded
  // channel; the consumer must see every item once, each producer's items in order.
  constexpr int kPerProducer = 5000;
  constexpr int kThreads = 4, kCoroutines = 2, kProducers = kThreads + kCoroutines;
  asio::io_context ctx;
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);
  std::vector<int> next(kProducers, 0);
  bool in_order = true;
  long count = 0;
  auto consumer = [&](Receiver<std::pair<int, int>> rx) -> asio::awaitable<void> {
    while (auto v = co_await rx.receive()) {
      if (v->second != next[v->first]++) in_order = false;
      ++count;
    }
  };
  auto c = start(asio::make_strand(ctx), consumer(std::move(rx)));
  auto producer = [](Sender<std::pair<int, int>> tx, int id) -> asio::awaitable<void> {
    for (int i = 0; i < kPerProducer; ++i) co_await tx.send({id, i});
  };
  for (int p = 0; p < kCoroutines; ++p) start(asio::make_strand(ctx), producer(tx, kThreads + p));
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p)
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.blocking_send({p, i}));
    });
  tx = {};
  std::thread runner1([&] { ctx.run(); });
  std::thread runner2([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  runner1.join();
  runner2.join();
  EXPECT_TRUE(c->done);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(count, long(kPerProducer) * kProducers);
}

}  // namespace
}  // namespace zq::rt
