#include "platform/packet_channel.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zq::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Bytes packet(std::uint8_t tag, std::size_t size = 4) { return Bytes(size, tag); }

// Receives until the channel reports closed and returns what came, in order.
std::vector<Bytes> drain(PacketReceiver& rx) {
  asio::io_context io;
  std::vector<Bytes> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto p = co_await rx.receive()) got.push_back(std::move(*p));
      },
      asio::detached);
  io.run();
  return got;
}

TEST(PacketChannel, DeliversInOrderThenReportsClosedOnceTheSenderIsGone) {
  auto [tx, rx] = make_packet_channel(4);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(packet(static_cast<std::uint8_t>(i))));
  });
  auto got = drain(rx);  // the sender blocks at 4 queued packets until the receiver catches up
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], packet(static_cast<std::uint8_t>(i)));
}

TEST(PacketChannel, ASendWaitingForSpaceFailsWhenTheReceiverGoes) {
  auto [tx, rx] = make_packet_channel(2);
  ASSERT_TRUE(tx.send(packet(1)));
  ASSERT_TRUE(tx.send(packet(2)));
  std::promise<bool> third;
  std::thread producer([&, tx = std::move(tx)]() mutable { third.set_value(tx.send(packet(3))); });
  auto result = third.get_future();
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);  // full: the send waits
  rx.close();
  EXPECT_FALSE(result.get());
  producer.join();
}

// A source of numbered packets that the sender thread and the receiver both take from, as the
// reader thread and the stack share the adapter; the channel's lock keeps them in order.
TEST(PacketChannel, ReadingTheSourcePastAnEmptyQueueKeepsTheSourcesOrder) {
  constexpr std::uint32_t N = 20000;
  // Named halves rather than a structured binding: lambdas capture them (clang 14 cannot).
  auto channel = make_packet_channel(8);
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::uint32_t next = 0;  // the source; only touched under the channel's lock
  const auto numbered = [](std::uint32_t i) {
    Bytes b(4);
    std::memcpy(b.data(), &i, 4);
    return b;
  };
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (;;) {
      auto r = tx.send_from([&](Bytes& out) {
        if (next == N) return PacketSender::Pulled::Failed;
        out = numbered(next++);
        return PacketSender::Pulled::Packet;
      });
      if (r != PacketSender::SendFrom::Sent) return;
    }
  });
  std::vector<Bytes> got;
  std::size_t direct = 0;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (got.size() < N) {
          auto p = rx.try_receive_or([&] {
            if (next < N) {
              got.push_back(numbered(next++));
              ++direct;
            }
          });
          if (p) got.push_back(std::move(*p));
        }
        co_return;
      },
      asio::detached);
  io.run();
  producer.join();
  ASSERT_EQ(got.size(), N);
  for (std::uint32_t i = 0; i < N; ++i) ASSERT_EQ(got[i], numbered(i)) << i;
  EXPECT_GT(direct, 0u);

  // With the sender gone the queue drains and the source is left alone.
  bool called = false;
  EXPECT_FALSE(rx.try_receive_or([&] { called = true; }));
  EXPECT_FALSE(called);
}

TEST(PacketChannel, ReceiveWakesForAPacketSentWhileItSleeps) {
  auto channel = make_packet_channel();
  auto& tx = channel.first;
  auto& rx = channel.second;
  asio::io_context io;
  std::optional<Bytes> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await rx.receive(); }, asio::detached);
  io.run_for(20ms);  // the receiver is asleep now
  ASSERT_FALSE(got);
  std::thread producer([tx = std::move(tx)]() mutable { tx.send(packet(7, 1500)); });
  io.run();
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, packet(7, 1500));
}

TEST(PacketChannel, AReceivePendingWhenItsRunTimeIsDestroyedIsDroppedWithItsFrame) {
  auto channel = make_packet_channel();
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto io = std::make_unique<asio::io_context>();
  struct Probe {
    std::atomic<bool>* destroyed;
    ~Probe() { *destroyed = true; }
  };
  std::atomic<bool> destroyed{false};
  asio::co_spawn(
      *io,
      [&rx, &destroyed]() -> asio::awaitable<void> {
        Probe probe{&destroyed};
        co_await rx.receive();
      },
      asio::detached);
  io->run_for(10ms);
  EXPECT_FALSE(destroyed);
  io.reset();
  EXPECT_TRUE(destroyed);  // no leak: the frame (and what it owns) went with the run time
  EXPECT_TRUE(tx.send(packet(1)));
}

}  // namespace
}  // namespace zq::platform
