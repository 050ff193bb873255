/*
 * Checks that select waits on several sources at once, returns a variant whose index is the
 * position of the winning branch, and leaves the losing branches untouched. Channels, notifies,
 * stop tokens and deadlines on a manual clock serve as branches. Most tests step one io_context by
 * hand, so a select has to be run until idle before an event can find it waiting. The last test
 * uses real threads instead, to show that a deadline that wins does not cost the channel an item.
 */
#include "runtime/select.hpp"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::rt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::start;

TEST(Select, TakesOnlyFromTheBranchItReturns) {
  asio::io_context ctx;
  auto [tx_a, rx_a] = make_channel<int>(8);
  auto [tx_b, rx_b] = make_channel<int>(8);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(tx_a.try_send(int(i)), SendStatus::Sent);
    ASSERT_EQ(tx_b.try_send(int(100 + i)), SendStatus::Sent);
    auto r = start(ctx.get_executor(), select(SelectOrder::Random, rx_a.source(), rx_b.source()));
    run_until_idle(ctx);
    ASSERT_TRUE(r->value);
    // Whichever branch won, the other channel still holds its item.
    EXPECT_EQ(rx_a.size() + rx_b.size(), 1u);
    // Empties both channels so that the next round again starts with one item in each. The right
    // side is tried only when the left is empty, and the loop ends once both are.
    while (rx_a.try_receive() || rx_b.try_receive()) {
    }
  }
}

TEST(Select, RandomStartServesEveryReadyBranchBiasedServesTheFirst) {
  asio::io_context ctx;
  Notify a, b, c;
  std::map<std::size_t, int> wins;
  for (int i = 0; i < 300; ++i) {
    a.notify();
    b.notify();
    c.notify();
    auto r =
        start(ctx.get_executor(), select(SelectOrder::Random, a.source(), b.source(), c.source()));
    run_until_idle(ctx);
    ++wins[r->value->index()];
    // The two losing branches still hold their permits. Taking them back lets each round start
    // from the same state; the winner's permit is already gone.
    a.try_take();
    b.try_take();
    c.try_take();
  }
  EXPECT_EQ(wins.size(), 3u);
  // An even choice gives about 100 wins per branch in 300 rounds, so more than 50 leaves wide room
  // for chance.
  for (auto [branch, n] : wins) EXPECT_GT(n, 50) << branch;

  a.notify();
  b.notify();
  // Both are ready, and b is listed first, so index 0 means that b won by position.
  auto r = start(ctx.get_executor(), select(SelectOrder::Biased, b.source(), a.source()));
  run_until_idle(ctx);
  EXPECT_EQ(r->value->index(), 0u);
}

TEST(Select, WaitsThenWakesOnTheFirstEvent) {
  asio::io_context ctx;
  ManualClock clock;
  CancellationToken stop;
  // Named halves rather than a structured binding: lambdas capture them (clang 14 cannot).
  auto channel = make_channel<std::string>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  // The shape of a reader loop: a message, a 60 s idle limit, or the stop signal.
  auto loop = [&]() -> asio::awaitable<std::string> {
    std::string log;
    for (;;) {
      auto r = co_await select(SelectOrder::Random, stop.source(), rx.source(),
                               Deadline(clock, clock.now() + 60s));
      // Indexes follow the argument order of the select: 0 is the stop signal, 1 a message, 2 the
      // deadline.
      if (r.index() == 0) co_return log + "stop";
      if (r.index() == 2) co_return log + "idle";
      // An empty optional from the channel branch marks its end, not a message.
      if (!std::get<1>(r)) co_return log + "end";
      log += *std::get<1>(r) + ",";
    }
  };
  auto out = start(ctx.get_executor(), loop());
  // The first limit falls at 60 s. The message sent at 59 s moves it to 119 s, so the loop still
  // waits at 118 s and ends as idle at 120 s.
  advance_and_run(ctx, clock, 59s);
  ASSERT_EQ(tx.try_send(std::string("m1")), SendStatus::Sent);
  advance_and_run(ctx, clock, 59s);  // the message restarted the 60 s limit
  EXPECT_FALSE(out->done);
  advance_and_run(ctx, clock, 2s);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->value, std::optional<std::string>("m1,idle"));
  // Covers the deadline that the message beat as well as the one that fired: a losing deadline
  // must take its timer off the clock.
  EXPECT_EQ(clock.pending_timers(), 0u);

  auto again = start(ctx.get_executor(), loop());
  run_until_idle(ctx);
  stop.cancel();
  run_until_idle(ctx);
  EXPECT_EQ(again->value, std::optional<std::string>("stop"));
}

TEST(Select, SendBranchAgainstStopSignal) {
  asio::io_context ctx;
  CancellationToken closed;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), SendStatus::Sent);
  auto hand_over =
      start(ctx.get_executor(), select(SelectOrder::Random, closed.source(), tx.send_source(1)));
  run_until_idle(ctx);
  EXPECT_FALSE(hand_over->done);  // full
  // Frees the only slot, which lets the waiting send branch put its 1 into the channel.
  rx.try_receive();
  run_until_idle(ctx);
  ASSERT_TRUE(hand_over->done);
  EXPECT_EQ(hand_over->value->index(), 1u);
  EXPECT_EQ(rx.try_receive(), std::optional<int>(1));

  ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
  auto dropped =
      start(ctx.get_executor(), select(SelectOrder::Random, closed.source(), tx.send_source(3)));
  run_until_idle(ctx);
  closed.cancel();
  run_until_idle(ctx);
  EXPECT_EQ(dropped->value->index(), 0u);
  EXPECT_EQ(rx.size(), 1u);  // the batch was dropped, not queued
}

TEST(Select, CancelledSelectUnsubscribesEverything) {
  asio::io_context ctx;
  ManualClock clock;
  Notify n;
  auto [tx, rx] = make_channel<int>(1);
  asio::cancellation_signal cancel;
  auto s =
      start(ctx.get_executor(),
            select(SelectOrder::Random, n.source(), rx.source(), Deadline(clock, clock.now() + 5s)),
            &cancel);
  run_until_idle(ctx);
  EXPECT_EQ(clock.pending_timers(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(ctx);
  EXPECT_TRUE(s->aborted());
  EXPECT_EQ(clock.pending_timers(), 0u);
  n.notify();
  EXPECT_TRUE(n.try_take());  // the permit was not consumed by the aborted select
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  // Like the permit above, the item must still be there for a plain receive, which shows that the
  // aborted select no longer waits on the channel.
  EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
}

TEST(Select, NoItemLostWhileDeadlinesKeepWinningAcrossThreads) {
  // A consumer on a 2-thread context selects between a channel and a short deadline while OS
  // threads feed the channel and another thread keeps moving the clock: every item arrives once.
  constexpr int kThreads = 4, kPerThread = 3000;
  asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(16);
  std::atomic<bool> finished{false};
  long sum = 0, timeouts = 0;
  auto consumer = [&](Receiver<int> rx) -> asio::awaitable<void> {
    for (;;) {
      auto r =
          co_await select(SelectOrder::Random, rx.source(), Deadline(clock, clock.now() + 1ms));
      // The deadline won, so no item was taken; the next pass selects again with a new deadline 1
      // ms ahead.
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      if (!std::get<0>(r)) break;
      sum += *std::get<0>(r);
    }
    finished = true;
  };
  // Two threads run the context, but the strand runs the consumer's steps one at a time, so sum
  // and timeouts need no lock. It is spawned before those threads start, so that run() finds work
  // and does not return at once.
  auto c = start(asio::make_strand(ctx), consumer(std::move(rx)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([tx = tx]() mutable {
      for (int i = 1; i <= kPerThread; ++i) ASSERT_TRUE(tx.blocking_send(int(i)));
    });
  // The producers hold their own copies. Unless the test gives up this sender too, the channel
  // never ends, the consumer never breaks out of its loop and the joins below hang.
  tx = {};
  std::thread ticker([&] {
    while (!finished) {
      clock.advance(1ms);
      std::this_thread::yield();
    }
  });
  std::thread r1([&] { ctx.run(); });
  std::thread r2([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  r1.join();
  r2.join();
  ticker.join();
  EXPECT_TRUE(c->done);
  // Each producer sends 1 to 3000, which adds up to 4501500, so four of them make 18006000. A lost
  // or repeated item changes the total.
  EXPECT_EQ(sum, long(kThreads) * kPerThread * (kPerThread + 1) / 2);
  EXPECT_EQ(clock.pending_timers(), 0u);
  RecordProperty("timeouts", std::to_string(timeouts));
}

}  // namespace
}  // namespace zq::rt
