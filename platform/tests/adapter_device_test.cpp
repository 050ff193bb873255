// The packet path over the queue-backed adapter: reader thread, channel and device.
#include "platform/adapter_device.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/adapter_reader.hpp"
#include "platform/fake/queue_tun.hpp"

namespace zq::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Wires the whole path for a test: the reader thread owns the channel's sending end, the device
// its receiving end, and both share one session. `session` lets the test push packets in, take
// sent ones out and force failures. The device is optional so that a test can release it while the
// reader still runs.
struct PacketPath {
  std::shared_ptr<fake::QueueTunDriver> driver = std::make_shared<fake::QueueTunDriver>();
  std::shared_ptr<fake::QueueSession> session;
  std::optional<AdapterSessionDevice> device;
  std::thread reader;

  explicit PacketPath(std::size_t capacity = PACKET_CHANNEL_CAPACITY) {
    auto adapter = driver->create_adapter("Orlune", Guid{1, 2});
    auto started = (*adapter)->start_session();
    session = driver->last_session();
    auto [tx, rx] = make_packet_channel(capacity);
    reader = std::move(*start_adapter_reader(*started, std::move(tx)));
    device.emplace(*started, std::move(rx));
  }
  ~PacketPath() {
    // The device goes first because its release ends a reader that waits for packets or for space;
    // joining before that could block forever. Tests that joined the reader themselves leave it
    // not joinable.
    device.reset();
    if (reader.joinable()) reader.join();
  }

  // Reads one packet through the device with a buffer of `size` bytes.
  Bytes read(std::size_t size) {
    asio::io_context io;
    Bytes buffer(size);
    // Stays 0 at the end of input, so the caller then gets an empty buffer.
    std::size_t n = 0;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { n = co_await device->read(buffer); }, asio::detached);
    io.run();
    buffer.resize(n);
    return buffer;
  }
};

TEST(AdapterDevice, PacketsFromTheAdapterAreReadInOrderAndLongOnesAreCut) {
  PacketPath path;
  path.session->push_inbound(Bytes(60, 0x45));
  path.session->push_inbound(Bytes(1600, 0x46));
  EXPECT_EQ(path.read(1500), Bytes(60, 0x45));
  EXPECT_EQ(path.read(1500), Bytes(1500, 0x46));  // the first 1,500 bytes of 1,600
  Bytes small(8);
  // The 100 bytes cut from the long packet are not kept for a later read.
  EXPECT_FALSE(path.device->try_read(small));  // nothing queued
}

TEST(AdapterDevice, TheReaderFillsTheQueueOfAStackThatIsBusyElsewhere) {
  PacketPath path;
  // The stack never reads, nor sleeps: the reader still takes the packets into the queue.
  for (std::uint8_t i = 0; i < 3; ++i) path.session->push_inbound(Bytes(40, i));
  // Polls up to 5,000 times with 1 ms between, so a slow machine gets at least 5 seconds while a
  // quick one goes on as soon as the source is empty.
  for (int i = 0; i < 5000 && path.session->inbound_count() > 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(path.session->inbound_count(), 0u);
  Bytes buffer(1500);
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto n = path.device->try_read(buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)),
              Bytes(40, i));
  }
}

TEST(AdapterDevice, WritesNeverFailButOversizedOrUnroomedPacketsAreLost) {
  PacketPath path;
  path.device->write(Bytes(1500, 1));
  // The largest size that gets through; the 65,536 bytes below are one too many. Of the six
  // writes, three are lost: two for their size and one for lack of room.
  path.device->write(Bytes(65535, 2));
  path.device->write(Bytes(70000, 3));  // too large: dropped
  path.device->write(Bytes(65536, 4));  // too large: dropped
  path.session->set_send_room(0);       // the adapter's buffer is full
  path.device->write(Bytes(100, 5));
  path.session->set_send_room(std::nullopt);
  path.device->write(Bytes(100, 6));
  auto sent = path.session->take_outbound();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Bytes(1500, 1));
  EXPECT_EQ(sent[1], Bytes(65535, 2));
  EXPECT_EQ(sent[2], Bytes(100, 6));
}

TEST(AdapterDevice, ReleasingTheDeviceEndsAReaderWaitingForPackets) {
  PacketPath path;
  std::this_thread::sleep_for(10ms);  // let the reader reach its wait (the outcome is the same)
  // Joining on another thread lets the test put a time limit on the reader's end.
  auto done = std::async(std::launch::async, [&] { path.reader.join(); });
  path.device.reset();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(path.session->shutdown_signalled());
}

TEST(AdapterDevice, ReleasingTheDeviceEndsAReaderWaitingForChannelSpace) {
  PacketPath path(2);
  for (int i = 0; i < 5; ++i) path.session->push_inbound(Bytes(10, 9));  // 2 queued, 1 held
  auto done = std::async(std::launch::async, [&] { path.reader.join(); });
  // Still running after 30 ms: with room for 2 of the 5 packets and nobody reading, the reader is
  // stuck until the device goes.
  EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout);
  path.device.reset();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(AdapterDevice, AReceiveFailureEndsTheReaderAndTheStackReadsEndOfInput) {
  PacketPath path;
  path.session->push_inbound(Bytes(20, 1));
  // Read before the failure is set, so the packet cannot be mixed up with the end of input checked
  // below.
  EXPECT_EQ(path.read(1500).size(), 20u);
  path.session->fail_receive();
  // Returns only because the failure ends the reader, whose sending end is then gone; the next
  // read finds the queue empty and closed.
  path.reader.join();
  EXPECT_EQ(path.read(1500).size(), 0u);
}

TEST(AdapterDevice, TheAdapterClosesWhenBothReaderAndDeviceAreDone) {
  auto driver = std::make_shared<fake::QueueTunDriver>();
  {
    PacketPath path;
    // Keeps the driver alive past the block, so the count can be read after the path has joined
    // its reader and released its session.
    driver = path.driver;
    EXPECT_EQ(driver->open_adapters(), 1u);  // held by the session (reader and device)
  }
  EXPECT_EQ(driver->open_adapters(), 0u);
}

}  // namespace
}  // namespace zq::platform
