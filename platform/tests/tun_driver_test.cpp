// The real TUN adapter, in a namespace the test creates.
#include "platform/linux/tun_driver.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/adapter_device.hpp"
#include "platform/adapter_reader.hpp"
#include "platform/linux/netlink_route_table.hpp"
#include "platform/testing/test_namespace.hpp"

namespace zq::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using testing::Entered;
using testing::TestNamespace;

constexpr Guid GUID{0x6f726c756e650000, 0x9a3e5b1d2c4f7e01};

struct TunFixture : ::testing::Test {
  void SetUp() override {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    ns = TestNamespace::create();
    if (!ns) GTEST_SKIP() << TestNamespace::skip_reason();
    inside.emplace(*ns);
    ASSERT_TRUE(inside->ok());
    auto loaded = load_tun_driver("/dev/net/tun", routes);
    ASSERT_TRUE(loaded) << loaded.error().text();
    driver = *loaded;
  }
  void TearDown() override { inside.reset(); }

  std::unique_ptr<TestNamespace> ns;
  std::optional<Entered> inside;
  std::shared_ptr<NetlinkRouteTable> routes = std::make_shared<NetlinkRouteTable>();
  std::shared_ptr<TunDriver> driver;
};

TEST(TunDriverLoad, AMissingControlDeviceGivesTheLoadersMessage) {
  auto loaded = load_tun_driver("/nonexistent/tun", std::make_shared<NetlinkRouteTable>());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Other);
  EXPECT_EQ(loaded.error().text(), "/nonexistent/tun: No such file or directory (os error 2)");
}

TEST_F(TunFixture, TheAdapterCarriesItsGuidAndVanishesWhenClosed) {
  auto adapter = driver->create_adapter("Orlune", GUID);
  ASSERT_TRUE(adapter) << adapter.error().text();
  const auto index = (*adapter)->ifindex();
  EXPECT_EQ(if_nametoindex("Orlune"), index);
  auto link = routes->link(index);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->alias, "6f726c756e6500009a3e5b1d2c4f7e01");
  EXPECT_EQ((*adapter)->guid(), GUID);

  // The name is taken: a second creation fails, and the open device cannot be shared.
  EXPECT_FALSE(driver->create_adapter("Orlune", GUID));
  EXPECT_FALSE(driver->open_adapter("Orlune"));
  EXPECT_FALSE(driver->open_adapter("Missing"));

  auto session = (*adapter)->start_session();
  ASSERT_TRUE(session);
  adapter->reset();
  EXPECT_EQ(if_nametoindex("Orlune"), index);  // the session keeps it open
  session->reset();
  EXPECT_EQ(if_nametoindex("Orlune"), 0u);
}

// Many flows each put a window of packets into the adapter at once: a burst far above the
// kernel's default queue of 500 packets waits whole until the stack reads it.
TEST_F(TunFixture, ABurstOfThousandsOfPacketsWaitsForTheReader) {
  auto adapter = driver->create_adapter("Orlune", GUID);
  ASSERT_TRUE(adapter);
  const auto index = (*adapter)->ifindex();
  ASSERT_EQ(routes->add_address(index, {make_address("10.66.0.2"), 32}), 0);
  ASSERT_EQ(routes->set_link_up(index, 1500), 0);
  ASSERT_EQ(
      routes->add_route(
          {Family::V4, index, {make_address("10.66.1.0"), 24}, std::nullopt, 1, ROUTE_PROTOCOL}),
      0);
  auto session = (*adapter)->start_session();
  ASSERT_TRUE(session);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(4242);
  inet_pton(AF_INET, "10.66.1.1", &peer.sin_addr);
  constexpr int BURST = 4000;
  for (int i = 0; i < BURST; ++i) {
    ASSERT_EQ(sendto(fd, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
              static_cast<ssize_t>(sizeof i));
  }
  close(fd);

  int datagrams = 0;
  Bytes buffer(1500);
  while ((*session)->try_receive(buffer).kind == AdapterSession::Receive::Packet) {
    if (buffer[9] == IPPROTO_UDP) ++datagrams;
  }
  EXPECT_EQ(datagrams, BURST);
}

// Swaps source and destination addresses and ports of a UDP packet: the reply the peer would
// send. Both checksums stay valid.
Bytes reflect(Bytes p) {
  std::size_t ports = 0;
  if ((p[0] >> 4) == 4) {
    std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
    ports = (p[0] & 0x0f) * 4;
  } else {
    std::swap_ranges(p.begin() + 8, p.begin() + 24, p.begin() + 24);
    ports = 40;
  }
  std::swap_ranges(p.begin() + ports, p.begin() + ports + 2, p.begin() + ports + 2);
  return p;
}

// The kernel installs the local route of an IPv6 address from a work queue, a moment after the
// address stopped being tentative (it can already be bound to and sent from): until then a packet
// to it is dropped as misaddressed. Waits (up to 5 s) for that route.
bool wait_for_local_route(RouteTable& routes, const IpPrefix& address) {
  for (int i = 0; i < 5000; ++i) {
    auto rows = routes.routes(Family::V6);
    if (rows && std::any_of(rows->begin(), rows->end(), [&](const RouteRow& r) {
          return r.type == RTN_LOCAL && r.destination == address;
        })) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(TunFixture, PacketsFromTheKernelReachTheDeviceAndRepliesReachTheSocket) {
  auto adapter = driver->create_adapter("Orlune", GUID);
  ASSERT_TRUE(adapter);
  const auto index = (*adapter)->ifindex();
  ASSERT_EQ(routes->add_address(index, {make_address("10.66.0.2"), 32}), 0);
  ASSERT_EQ(routes->add_address(index, {make_address("fd66:66::2"), 128}), 0);
  ASSERT_EQ(routes->set_link_up(index, 1500), 0);
  ASSERT_EQ(
      routes->add_route(
          {Family::V4, index, {make_address("10.66.1.0"), 24}, std::nullopt, 1, ROUTE_PROTOCOL}),
      0);
  ASSERT_EQ(
      routes->add_route(
          {Family::V6, index, {make_address("fd66:66:1::"), 64}, std::nullopt, 1, ROUTE_PROTOCOL}),
      0);
  ASSERT_TRUE(wait_for_local_route(*routes, {make_address("fd66:66::2"), 128}));

  auto session = (*adapter)->start_session();
  ASSERT_TRUE(session);
  auto [tx, rx] = make_packet_channel();
  auto reader = start_adapter_reader(*session, std::move(tx));
  ASSERT_TRUE(reader);
  std::optional<AdapterSessionDevice> device;
  device.emplace(*session, std::move(rx));
  // Ends the reader also when an assertion returns early: a thread left joinable would abort the
  // program before the namespace is removed.
  struct StopReader {
    std::optional<AdapterSessionDevice>& device;
    std::thread& reader;
    ~StopReader() {
      device.reset();
      if (reader.joinable()) reader.join();
    }
  } stop_reader{device, *reader};
  session->reset();
  adapter->reset();

  struct Case {
    const char* local;
    const char* peer;
  } cases[] = {{"10.66.0.2", "10.66.1.1"}, {"fd66:66::2", "fd66:66:1::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    const bool v6 = make_address(c.local).is_v6();
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_storage local{}, peer{};
    socklen_t length = 0;
    if (v6) {
      auto* l = reinterpret_cast<sockaddr_in6*>(&local);
      auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
      l->sin6_family = p->sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.local, &l->sin6_addr);
      inet_pton(AF_INET6, c.peer, &p->sin6_addr);
      p->sin6_port = htons(4242);
      length = sizeof(sockaddr_in6);
    } else {
      auto* l = reinterpret_cast<sockaddr_in*>(&local);
      auto* p = reinterpret_cast<sockaddr_in*>(&peer);
      l->sin_family = p->sin_family = AF_INET;
      inet_pton(AF_INET, c.local, &l->sin_addr);
      inet_pton(AF_INET, c.peer, &p->sin_addr);
      p->sin_port = htons(4242);
      length = sizeof(sockaddr_in);
    }
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), length), 0) << errno;
    const std::string payload = "hello through the adapter";
    ASSERT_EQ(
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer), length),
        static_cast<ssize_t>(payload.size()));

    // Read until our datagram shows up (the kernel may send other packets, such as IPv6
    // router solicitations, into the adapter too).
    Bytes packet;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Bytes buffer(1500);
          for (;;) {
            auto n = co_await device->read(buffer);
            if (n == 0) co_return;
            Bytes p(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            if (p.size() > payload.size() &&
                std::equal(payload.begin(), payload.end(),
                           p.end() - static_cast<std::ptrdiff_t>(payload.size()))) {
              packet = std::move(p);
              co_return;
            }
          }
        },
        asio::detached);
    io.run();
    ASSERT_FALSE(packet.empty());
    EXPECT_EQ(packet[0] >> 4, v6 ? 6 : 4);

    device->write(reflect(packet));
    char reply[256];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(payload.size())) << errno;
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(n)), payload);
    close(fd);
  }

  device.reset();  // ends the reader; the adapter goes once it is done
  reader->join();
  EXPECT_EQ(if_nametoindex("Orlune"), 0u);
}

}  // namespace
}  // namespace zq::platform
