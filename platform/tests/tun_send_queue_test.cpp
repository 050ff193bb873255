// The adapter's send queue: order, its bounds, and stopping with a writer that is busy.
#include "platform/linux/tun_send_queue.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zq::platform {
namespace {

using Packet = std::vector<std::uint8_t>;

// Records what the writer thread writes; the first write can be held until released.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<OffloadHeader, Packet>> written;
  bool hold_first = false;
  std::promise<void> first_entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  TunSendQueue::Write write() {
    return [this](const OffloadHeader& header, std::span<const std::uint8_t> packet) {
      bool first = false;
      {
        std::lock_guard lock(mutex);
        first = written.empty();
        written.emplace_back(header, Packet(packet.begin(), packet.end()));
      }
      if (first && hold_first) {
        first_entered.set_value();
        released.wait();
      }
      return true;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return written.size();
  }
};

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An IPv4 or IPv6 TCP packet (no options) with these flags and payload; UDP when `udp`.
Packet ip_packet(bool v6, std::uint8_t flags, std::size_t payload, std::uint16_t src_port = 40000,
                 bool udp = false) {
  const std::size_t ip_len = v6 ? 40 : 20;
  const std::size_t l4_len = udp ? 8 : 20;
  Packet p(ip_len + l4_len + payload, 0);
  const std::size_t total = p.size();
  const std::uint8_t protocol = udp ? 17 : 6;
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>((total - 40) >> 8);
    p[5] = static_cast<std::uint8_t>(total - 40);
    p[6] = protocol;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[9] = protocol;
  }
  p[ip_len] = static_cast<std::uint8_t>(src_port >> 8);
  p[ip_len + 1] = static_cast<std::uint8_t>(src_port);
  p[ip_len + 3] = 80;
  if (!udp) {
    p[ip_len + 12] = 5 << 4;
    p[ip_len + 13] = flags;
  }
  return p;
}

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

TEST(TunSendQueue, OnlyBareAcksMayWait) {
  struct Case {
    const char* what;
    Packet packet;
    bool may_wait;
  };
  Packet cut_short = ip_packet(false, ACK, 0);
  cut_short.pop_back();
  const Case cases[] = {
      {"IPv4 bare ACK", ip_packet(false, ACK, 0), true},
      {"IPv6 bare ACK", ip_packet(true, ACK, 0), true},
      {"ACK with data", ip_packet(false, ACK, 100), false},
      {"ACK|PSH", ip_packet(false, ACK | PSH, 0), false},
      {"FIN", ip_packet(false, ACK | FIN, 0), false},
      {"SYN|ACK", ip_packet(false, SYN | ACK, 0), false},
      {"RST", ip_packet(false, RST | ACK, 0), false},
      {"UDP", ip_packet(false, 0, 0, 40000, true), false},
      {"cut short", cut_short, false},
      {"empty", Packet{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(can_wait(c.packet), c.may_wait) << c.what;
}

TEST(TunSendQueue, AFlowKeepsItsWriterAndFlowsSpreadOverThem) {
  std::set<std::size_t> used;
  for (std::uint16_t port = 40000; port < 40064; ++port) {
    const std::size_t shard = send_shard(ip_packet(false, ACK, 0, port), SEND_WRITERS);
    ASSERT_LT(shard, SEND_WRITERS);
    EXPECT_EQ(send_shard(ip_packet(false, ACK | PSH, 500, port), SEND_WRITERS), shard);
    EXPECT_EQ(send_shard(ip_packet(false, 0, 20, port, true), SEND_WRITERS),
              send_shard(ip_packet(false, 0, 900, port, true), SEND_WRITERS));
    used.insert(shard);
  }
  EXPECT_EQ(used.size(), SEND_WRITERS);
  Packet icmp = ip_packet(false, 0, 8);
  icmp[9] = 1;
  EXPECT_EQ(send_shard(icmp, SEND_WRITERS), 0u);
}

// A packet that may not wait is written on the sender's thread, unless packets queued before it
// are still waiting or being written: then it goes behind them.
TEST(TunSendQueue, AnUrgentPacketIsWrittenAtOnceButNeverOvertakes) {
  std::mutex mutex;
  std::vector<std::pair<Packet, std::thread::id>> written;
  std::promise<void> writing_two, release_two;
  auto released = release_two.get_future().share();
  auto queue = TunSendQueue::start([&](const OffloadHeader&, std::span<const std::uint8_t> p) {
    {
      std::lock_guard lock(mutex);
      written.emplace_back(Packet(p.begin(), p.end()), std::this_thread::get_id());
    }
    if (p.size() == 1 && p[0] == 2) {
      writing_two.set_value();
      released.wait();
    }
    return true;
  });
  ASSERT_TRUE(queue);
  const auto me = std::this_thread::get_id();
  ASSERT_TRUE((*queue)->send({}, Packet{1}, false));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(written.size(), 1u) << "written before send returned";
    EXPECT_EQ(written[0].second, me);
  }
  ASSERT_TRUE((*queue)->send({}, Packet{2}, true));
  writing_two.get_future().wait();
  ASSERT_TRUE((*queue)->send({}, Packet{3}, false));
  release_two.set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return written.size() == 3;
  }));
  EXPECT_EQ(written[1].first, Packet{2});
  EXPECT_EQ(written[2].first, Packet{3});
  EXPECT_NE(written[2].second, me) << "queued behind the packet being written";
}

// A packet written at once whose write fails is reported dropped; a queued one was handed over.
TEST(TunSendQueue, AFailedWriteAtOnceSaysSo) {
  std::atomic<int> writes{0};
  auto queue = TunSendQueue::start([&](const OffloadHeader&, std::span<const std::uint8_t>) {
    ++writes;
    return false;
  });
  ASSERT_TRUE(queue);
  EXPECT_FALSE((*queue)->send({}, Packet{1}, false));
  EXPECT_TRUE((*queue)->send({}, Packet{2}, true));
  ASSERT_TRUE(eventually([&] { return writes == 2; }));
}

TEST(TunSendQueue, WritesEveryPacketInOrderWithItsHeader) {
  Recorder rec;
  auto queue = TunSendQueue::start(rec.write());
  ASSERT_TRUE(queue);
  constexpr int N = 20000;
  for (int i = 0; i < N; ++i) {
    OffloadHeader header{};
    header[0] = static_cast<std::uint8_t>(i % 7);
    Packet p(1 + i % 1500, static_cast<std::uint8_t>(i));
    // The writer keeps up with a producer that waits for room now and then.
    while (!(*queue)->send(header, p, true)) std::this_thread::yield();
  }
  ASSERT_TRUE(eventually([&] { return rec.count() == N; }));
  for (int i = 0; i < N; ++i) {
    const auto& [header, p] = rec.written[i];
    ASSERT_EQ(header[0], i % 7) << i;
    ASSERT_EQ(p, Packet(1 + i % 1500, static_cast<std::uint8_t>(i))) << i;
  }
}

// Two threads send at once, each its own flow's packets, some urgent: each flow's packets are
// written whole and in their order, whichever thread writes them.
TEST(TunSendQueue, FlowsSentFromSeveralThreadsKeepTheirOrder) {
  Recorder rec;
  auto queue = TunSendQueue::start(rec.write());
  ASSERT_TRUE(queue);
  constexpr int N = 5000;
  auto send_flow = [&](std::uint8_t flow) {
    for (int i = 0; i < N; ++i) {
      const Packet p = {flow, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      while (!(*queue)->send({}, p, i % 3 != 0)) std::this_thread::yield();
    }
  };
  std::thread other([&] { send_flow(1); });
  send_flow(2);
  other.join();
  ASSERT_TRUE(eventually([&] { return rec.count() == 2 * N; }));
  int next[3] = {0, 0, 0};
  for (const auto& [header, p] : rec.written) {
    ASSERT_EQ(p.size(), 3u);
    ASSERT_TRUE(p[0] == 1 || p[0] == 2);
    ASSERT_EQ(p[1] << 8 | p[2], next[p[0]]) << "flow " << int{p[0]};
    ++next[p[0]];
  }
}

// The queue holds at most SEND_QUEUE_PACKETS packets and SEND_QUEUE_BYTES bytes besides the
// batch being written; past that a push is refused and the packet lost.
TEST(TunSendQueue, AFullQueueRefusesPackets) {
  struct Case {
    std::size_t size;
    std::size_t fits;
  };
  for (const Case c : {Case{64, SEND_QUEUE_PACKETS}, Case{65535, SEND_QUEUE_BYTES / 65535}}) {
    Recorder rec;
    rec.hold_first = true;
    auto queue = TunSendQueue::start(rec.write());
    ASSERT_TRUE(queue);
    ASSERT_TRUE((*queue)->send({}, Packet(10, 0xee), true));
    rec.first_entered.get_future().wait();  // the writer holds a batch of that one packet
    std::size_t taken = 0;
    while ((*queue)->send({}, Packet(c.size, 1), true)) ++taken;
    EXPECT_EQ(taken, c.fits) << c.size;
    rec.release.set_value();
    ASSERT_TRUE(eventually([&] { return rec.count() == 1 + taken; }));
    EXPECT_TRUE((*queue)->send({}, Packet(c.size, 2), true)) << "room again once written";
  }
}

TEST(TunSendQueue, StoppingDropsWhatWaitsAndEndsTheWriter) {
  Recorder rec;
  rec.hold_first = true;
  auto queue = TunSendQueue::start(rec.write());
  ASSERT_TRUE(queue);
  ASSERT_TRUE((*queue)->send({}, Packet(10, 1), true));
  rec.first_entered.get_future().wait();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*queue)->send({}, Packet(10, 2), true));
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    queue->reset();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped) << "stopping waits for the write in progress";
  rec.release.set_value();
  stopper.join();
  EXPECT_EQ(rec.count(), 1u);
}

}  // namespace
}  // namespace zq::platform
