// A real engine in a namespace the test creates: TUN adapter, rtnetlink routes, resolver file.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/adapter_guid.hpp"
#include "core/engine_start.hpp"
#include "platform/linux/netlink_route_table.hpp"
#include "platform/linux/resolv_conf_dns.hpp"
#include "platform/linux/tun_driver.hpp"
#include "platform/testing/test_namespace.hpp"
#include "proto/tests/test_hex.hpp"

namespace zq::core {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

// The server key is 32 fixed bytes followed by an ML-KEM-768 encapsulation key, all in hex. Fixed
// seeds give the same profile on each call.
std::string test_profile() {
  proto::mlkem768::Seed d{}, z{};
  d[0] = 9;
  const auto pair = proto::mlkem768::generate_key_pair(d, z);
  return "relay=https://relay.test/t\nserver_pub=" + proto::test::to_hex(Bytes(32, 0xc1)) +
         proto::test::to_hex(pair.encaps_key.bytes()) +
         "\nclient_key=" + proto::test::to_hex(Bytes(32, 0x11)) + "\n";
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers every UDP datagram that enters the adapter by swapping its addresses and ports.
boost::asio::awaitable<void> reflecting_main(EngineTask task) {
  std::vector<std::uint8_t> p(1500);
  // A read of 0 bytes ends the loop, and with it the engine's main task.
  while (std::size_t n = co_await task.device->read(p)) {
    // 28 bytes is the least an IPv4 UDP packet can have: a 20-byte header and 8 bytes of UDP.
    if (n < 28) continue;
    std::size_t ports = 0;
    if ((p[0] >> 4) == 4 && p[9] == 17) {
      // Swapping whole 16-bit words leaves the ones' complement sums unchanged, so the IPv4 header
      // and UDP checksums stay valid and need no recomputing.
      std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
      // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, where the ports
      // start.
      ports = (p[0] & 0x0f) * 4u;
    } else if ((p[0] >> 4) == 6 && n >= 48 && p[6] == 17) {
      // The IPv6 source is at bytes 8 to 23 and the destination at 24 to 39. Only a UDP header
      // directly after the fixed 40 bytes is handled; packets with extension headers are dropped.
      std::swap_ranges(p.begin() + 8, p.begin() + 24, p.begin() + 24);
      ports = 40;
    } else {
      continue;
    }
    std::swap_ranges(p.begin() + ports, p.begin() + ports + 2, p.begin() + ports + 2);
    task.device->write(ByteView(p.data(), n));
  }
}

// Gives each test its own network and resolver file, and keeps the test thread inside the client
// namespace from SetUp to TearDown, so plain socket and interface calls in a test see the engine's
// adapter.
struct EngineNamespace : ::testing::Test {
  void SetUp() override {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    net = platform::testing::TestNetwork::create();
    if (!net) GTEST_SKIP() << platform::testing::TestNamespace::skip_reason();
    inside.emplace(*net->inside);
    dir = fs::temp_directory_path() / ("zq-engine-ns-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "resolv.conf") << "nameserver 198.18.0.1\n";
    // The driver loader and the platform share this one route table object.
    auto routes = std::make_shared<platform::NetlinkRouteTable>();
    platform.routes = routes;
    platform.dns = std::make_shared<platform::ResolvConfDns>(dir / "resolv.conf");
    platform.load_driver = [routes](const fs::path& p) {
      return platform::load_tun_driver(p, routes);
    };
    platform.data_dir = dir / "data";
  }
  void TearDown() override {
    // Leave the namespace first; `net`, which owns it, is destroyed later with the fixture.
    inside.reset();
    // TearDown also runs after a skipped SetUp, when `dir` is still empty.
    if (!dir.empty()) fs::remove_all(dir);
    // The adapter index is shared by the whole process, so it must not carry over into the next
    // test.
    set_adapter_index(0);
  }

  // reflecting_main takes the place of the relay connection, so these tests need no relay.
  Result<std::unique_ptr<Engine>> start() {
    return start_engine(platform, DEFAULT_DRIVER_PATH, test_profile(), reflecting_main);
  }

  // The service's split routes now in the table, as "destination/length".
  std::vector<std::string> split_routes_now() {
    std::vector<std::string> out;
    for (Family f : {Family::V4, Family::V6}) {
      auto rows = platform.routes->routes(f);
      for (const auto& r : *rows) {
        // The protocol number tells the engine's routes from others in the table, and length 1
        // picks out the split halves.
        if (r.protocol == platform::ROUTE_PROTOCOL && r.destination.length == 1) {
          out.push_back(r.destination.address.to_string() + "/1");
        }
      }
    }
    // Sorted as text, so the result does not depend on the order of the table.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<platform::testing::TestNetwork> net;
  std::optional<platform::testing::Entered> inside;
  fs::path dir;
  EnginePlatform platform;
};

// Two /1 routes cover a whole address family and win over a default route by being more specific.
// The order is that of sorted strings: ':' comes after the digits, so "::/1" is last.
const std::vector<std::string> ALL_SPLIT{"0.0.0.0/1", "128.0.0.0/1", "8000::/1", "::/1"};

TEST_F(EngineNamespace, TheAdapterAppearsWithItsSettingsCarriesPacketsAndDisappearsOnStop) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text();
  const unsigned index = if_nametoindex("Orlune");
  ASSERT_NE(index, 0u);
  EXPECT_EQ(adapter_index(), index);
  auto link = platform.routes->link(index);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->up);
  // The same size as the packet buffer in reflecting_main, so a full packet fits in one read.
  EXPECT_EQ(link->mtu, 1500u);
  EXPECT_EQ(link->alias, platform::to_hex(DEFAULT_ADAPTER_GUID));
  const auto v4 = platform.routes->addresses(Family::V4);
  const auto v6 = platform.routes->addresses(Family::V6);
  EXPECT_NE(std::find(v4->begin(), v4->end(),
                      platform::AddressRow{index, {make_address("10.66.0.2"), 32}, false}),
            v4->end());
  EXPECT_NE(std::find(v6->begin(), v6->end(),
                      platform::AddressRow{index, {make_address("fd66:66::2"), 128}, false}),
            v6->end());
  EXPECT_EQ(split_routes_now(), ALL_SPLIT);
  EXPECT_NE(read_file(dir / "resolv.conf").find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"),
            std::string::npos);

  // A datagram from the kernel to a far address enters the adapter; the engine's answer comes back.
  for (const char* far : {"203.0.113.9", "2001:db8:99::9"}) {
    SCOPED_TRACE(far);
    const bool is6 = make_address(far).is_v6();
    int fd = socket(is6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A lost answer makes recv fail after 5 seconds instead of blocking the test for good.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_storage to{};
    socklen_t length;
    if (is6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&to);
      s->sin6_family = AF_INET6;
      inet_pton(AF_INET6, far, &s->sin6_addr);
      s->sin6_port = htons(53);
      length = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&to);
      s->sin_family = AF_INET;
      inet_pton(AF_INET, far, &s->sin_addr);
      s->sin_port = htons(53);
      length = sizeof *s;
    }
    // A connected UDP socket accepts datagrams only from this address and port, so the reply
    // arrives only if reflecting_main swapped both correctly.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), length), 0);
    ASSERT_EQ(send(fd, "ping", 4, 0), 4);
    char reply[16];
    ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 4) << errno;
    EXPECT_EQ(std::string(reply, 4), "ping");
    close(fd);
  }

  stop_engine(std::move(*engine));
  EXPECT_EQ(if_nametoindex("Orlune"), 0u);
  EXPECT_TRUE(split_routes_now().empty());
  // The whole text is compared: stopping must restore exactly what SetUp wrote.
  EXPECT_EQ(read_file(dir / "resolv.conf"), "nameserver 198.18.0.1\n");
}

TEST_F(EngineNamespace, RoutesSwitchOffAndOnWithTheResolverFile) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text();
  // Switching the routes off also puts the resolver file back, while the engine keeps running.
  ASSERT_TRUE(set_routes(*(*engine)->route_set, false));
  EXPECT_TRUE(split_routes_now().empty());
  EXPECT_EQ(read_file(dir / "resolv.conf"), "nameserver 198.18.0.1\n");
  EXPECT_NE(if_nametoindex("Orlune"), 0u);  // the adapter stays

  ASSERT_TRUE(set_routes(*(*engine)->route_set, true));
  EXPECT_EQ(split_routes_now(), ALL_SPLIT);
  EXPECT_NE(read_file(dir / "resolv.conf").find("nameserver 1.1.1.1"), std::string::npos);
}

TEST_F(EngineNamespace, AQuickStopThenStartWorksEveryTime) {
  for (int round = 0; round < 5; ++round) {
    auto engine = start();
    ASSERT_TRUE(engine) << round << ": " << engine.error().text();
    stop_engine(std::move(*engine));
    // The adapter must be gone by the time stop_engine returns, since the next round creates one
    // of the same name at once.
    ASSERT_EQ(if_nametoindex("Orlune"), 0u) << round;
  }
  EXPECT_FALSE(fs::exists(adapter_guid_path(platform.data_dir)));  // never needed a new GUID
}

TEST_F(EngineNamespace, AFailedStartLeavesNoAdapterRouteOrResolverChange) {
  // A resolver file that cannot be written fails the DNS step, after addresses and routes.
  platform.dns = std::make_shared<platform::ResolvConfDns>(dir / "missing" / "resolv.conf");
  auto engine = start();
  ASSERT_FALSE(engine);
  // The error must name the path that failed; "missing" is the directory that was never created.
  EXPECT_NE(engine.error().text().find("missing"), std::string::npos);
  // The steps that had already succeeded must be undone by the failed start itself, as there is no
  // engine to stop.
  EXPECT_EQ(if_nametoindex("Orlune"), 0u);
  EXPECT_TRUE(split_routes_now().empty());
}

}  // namespace
}  // namespace zq::core
