// Packets per second through the adapter's packet path: the kernel sends UDP datagrams of
// 1,400 payload bytes into the TUN device, the "wintun-read" thread moves them into the packet
// channel, a coroutine reads each from the device, swaps its addresses and ports and writes it
// back, and the kernel delivers the answer to the sending socket. A window bounds the packets in
// flight so that none is dropped. Needs root; runs in a namespace it creates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/adapter_device.hpp"
#include "platform/adapter_reader.hpp"
#include "platform/linux/netlink_route_table.hpp"
#include "platform/linux/tun_driver.hpp"
#include "platform/testing/test_namespace.hpp"

namespace {

namespace asio = boost::asio;
using namespace zq;
using namespace zq::platform;

constexpr std::size_t PAYLOAD = 1400;
constexpr std::uint64_t WINDOW = 256;
constexpr int BATCH = 32;

void reflect(std::uint8_t* p, std::size_t n) {
  if (n < 28 || (p[0] >> 4) != 4) return;
  std::swap_ranges(p + 12, p + 16, p + 16);
  const std::size_t ports = (p[0] & 0x0f) * 4u;
  std::swap_ranges(p + ports, p + ports + 2, p + ports + 2);
}

void BM_TunReaderEcho(benchmark::State& state) {
  auto ns = testing::TestNamespace::create();
  if (!ns) {
    state.SkipWithError(testing::TestNamespace::skip_reason().c_str());
    return;
  }
  testing::Entered inside(*ns);
  auto routes = std::make_shared<NetlinkRouteTable>();
  auto driver = load_tun_driver("/dev/net/tun", routes);
  if (!driver) {
    state.SkipWithError("no TUN driver");
    return;
  }
  auto adapter = *(*driver)->create_adapter("Orlune", Guid{1, 1});
  const auto index = adapter->ifindex();
  routes->add_address(index, {asio::ip::make_address("10.66.0.2"), 32});
  routes->set_link_up(index, 1500);
  routes->add_route({Family::V4,
                     index,
                     {asio::ip::make_address("10.66.1.0"), 24},
                     std::nullopt,
                     0,
                     ROUTE_PROTOCOL});

  auto session = *adapter->start_session();
  auto [tx, rx] = make_packet_channel();
  auto reader = std::move(*start_adapter_reader(session, std::move(tx)));
  auto device = std::make_shared<AdapterSessionDevice>(session, std::move(rx));
  session.reset();
  adapter.reset();

  auto io_owner = std::make_unique<asio::io_context>();
  auto& io = *io_owner;
  asio::co_spawn(
      io,
      [device]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(1500);
        while (std::size_t n = co_await device->read(buffer)) {
          reflect(buffer.data(), n);
          device->write(ByteView(buffer.data(), n));
        }
      },
      asio::detached);
  std::thread loop([&] { io.run(); });

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in local{}, peer{};
  local.sin_family = peer.sin_family = AF_INET;
  inet_pton(AF_INET, "10.66.0.2", &local.sin_addr);
  inet_pton(AF_INET, "10.66.1.1", &peer.sin_addr);
  peer.sin_port = htons(9);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    // Skipped here, the measuring loop below is not entered and everything is torn down as usual.
    state.SkipWithError("the test socket cannot bind or connect");
  }

  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    timeval timeout{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::vector<std::uint8_t> buffers(BATCH * 2048);
    mmsghdr messages[BATCH];
    iovec iov[BATCH];
    while (!done.load()) {
      for (int i = 0; i < BATCH; ++i) {
        iov[i] = {buffers.data() + i * 2048, 2048};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(fd, messages, BATCH, MSG_WAITFORONE, nullptr);
      if (n > 0) received.fetch_add(static_cast<std::uint64_t>(n));
    }
  });

  std::vector<std::uint8_t> payload(PAYLOAD, 0x5a);
  mmsghdr messages[BATCH];
  iovec iov{payload.data(), payload.size()};
  for (auto& m : messages) {
    m = {};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  std::uint64_t sent = 0;
  for (auto _ : state) {
    while (sent - received.load(std::memory_order_relaxed) > WINDOW) std::this_thread::yield();
    int n = sendmmsg(fd, messages, BATCH, 0);
    if (n > 0) sent += static_cast<std::uint64_t>(n);
  }
  // Let the last window come back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (received.load() < sent && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  state.SetItemsProcessed(static_cast<std::int64_t>(received.load()));
  state.SetBytesProcessed(static_cast<std::int64_t>(received.load() * (PAYLOAD + 28)));
  state.counters["lost"] = static_cast<double>(sent - received.load());

  done = true;
  receiver.join();
  close(fd);
  io.stop();
  loop.join();
  io_owner.reset();  // the echo task and its device reference go with it
  device.reset();    // the last reference: ends the reader
  reader.join();
}
BENCHMARK(BM_TunReaderEcho)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
