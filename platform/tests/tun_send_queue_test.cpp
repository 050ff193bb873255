// The adapter's send queue: order, its bounds, and stopping with a writer that is busy.
#include "platform/linux/tun_send_queue.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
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
    while (!(*queue)->push(header, p)) std::this_thread::yield();
  }
  ASSERT_TRUE(eventually([&] { return rec.count() == N; }));
  for (int i = 0; i < N; ++i) {
    const auto& [header, p] = rec.written[i];
    ASSERT_EQ(header[0], i % 7) << i;
    ASSERT_EQ(p, Packet(1 + i % 1500, static_cast<std::uint8_t>(i))) << i;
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
    ASSERT_TRUE((*queue)->push({}, Packet(10, 0xee)));
    rec.first_entered.get_future().wait();  // the writer holds a batch of that one packet
    std::size_t taken = 0;
    while ((*queue)->push({}, Packet(c.size, 1))) ++taken;
    EXPECT_EQ(taken, c.fits) << c.size;
    rec.release.set_value();
    ASSERT_TRUE(eventually([&] { return rec.count() == 1 + taken; }));
    EXPECT_TRUE((*queue)->push({}, Packet(c.size, 2))) << "room again once written";
  }
}

TEST(TunSendQueue, StoppingDropsWhatWaitsAndEndsTheWriter) {
  Recorder rec;
  rec.hold_first = true;
  auto queue = TunSendQueue::start(rec.write());
  ASSERT_TRUE(queue);
  ASSERT_TRUE((*queue)->push({}, Packet(10, 1)));
  rec.first_entered.get_future().wait();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*queue)->push({}, Packet(10, 2)));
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
