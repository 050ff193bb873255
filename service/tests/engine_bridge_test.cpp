// The service host's seams over the real engine code, on the fake platform.
#include "service/engine_bridge.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fake/queue_tun.hpp"
#include "platform/fake/recording_dns.hpp"
#include "platform/fake/recording_route_table.hpp"
#include "proto/tests/test_hex.hpp"

namespace zq::win {
namespace {

using boost::asio::ip::make_address;
using platform::Family;
using platform::RouteRow;

// Builds a profile that parses without a real server. The server_pub value is one run of hex: 32
// plain bytes, then the 1184-byte ML-KEM-768 encapsulation key, 2432 digits in all. The seeds are
// fixed, so each run gives the same text.
std::string test_profile() {
  proto::mlkem768::Seed d{}, z{};
  const auto pair = proto::mlkem768::generate_key_pair(d, z);
  return "relay=https://relay.test/t\nserver_pub=" + proto::test::to_hex(Bytes(32, 0xc1)) +
         proto::test::to_hex(pair.encaps_key.bytes()) +
         "\nclient_key=" + proto::test::to_hex(Bytes(32, 0x11)) + "\n";
}

// The table starts with one IPv4 default route, on interface 2. It is the baseline of the route
// counts in the tests: a count of 1 means that no added IPv4 route is left.
struct Bridge : ::testing::Test {
  void SetUp() override {
    table->put_link({2, "eth0", true, true, 1500, ""});
    RouteRow v4;
    v4.ifindex = 2;
    v4.destination = {make_address("0.0.0.0"), 0};
    v4.gateway = make_address("192.0.2.1");
    table->put_route(v4);
    platform.routes = table;
    platform.dns = dns;
    platform.data_dir =
        std::filesystem::temp_directory_path() / ("zq-bridge-" + std::to_string(getpid()));
    platform.load_driver =
        [this](const std::filesystem::path&) -> Result<std::shared_ptr<platform::TunDriver>> {
      return std::shared_ptr<platform::TunDriver>(driver);
    };
  }
  // The index is set through a free function, not through the fixture's platform, so without this
  // reset it could carry over into the next test.
  void TearDown() override { core::set_adapter_index(0); }

  std::shared_ptr<platform::fake::RecordingRouteTable> table =
      std::make_shared<platform::fake::RecordingRouteTable>();
  std::shared_ptr<platform::fake::RecordingDns> dns =
      std::make_shared<platform::fake::RecordingDns>();
  std::shared_ptr<platform::fake::QueueTunDriver> driver =
      std::make_shared<platform::fake::QueueTunDriver>(table);
  core::EnginePlatform platform;
};

TEST_F(Bridge, TheEngineSeamStartsSwitchesAndStopsACoreEngine) {
  // The draining main task: the real one would dial the profile's relay.
  // The bypass routes come once the split routes and DNS are set, never before the profile reads.
  std::optional<std::size_t> routes_at_bypass;
  bool dns_at_bypass = false;
  auto add_bypass = [&] {
    // The optional stays empty until the callback runs, which tells "not called" apart from
    // "called with no routes in place".
    routes_at_bypass = table->current_routes(Family::V4).size();
    dns_at_bypass = !dns->current().empty();
  };
  auto failed = engine_starter(platform)(EngineStart{"", "nonsense", {}, add_bypass});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("profile: ", 0), 0u);
  EXPECT_FALSE(routes_at_bypass);

  auto engine = engine_starter(platform, core::draining_engine_main)(
      EngineStart{"/opt/orlune/wintun.dll", test_profile(), {}, add_bypass});
  ASSERT_TRUE(engine) << engine.error().text();
  // The fixture's default route plus two from the engine. A count of 1 here would mean that the
  // callback ran before the engine had set its routes.
  EXPECT_EQ(routes_at_bypass, 3u);
  EXPECT_TRUE(dns_at_bypass);
  EXPECT_EQ((*engine)->status_line().rfind("connecting tcp=0 udp=0 ", 0), 0u);
  EXPECT_EQ(table->current_routes(Family::V4).size(), 3u);
  ASSERT_TRUE((*engine)->set_routes(false));
  EXPECT_EQ(table->current_routes(Family::V4).size(), 1u);
  ASSERT_TRUE((*engine)->set_routes(true));
  (*engine)->request_reconnect();
  (*engine)->stop();
  // The routes were switched on again above, so stop itself has to take them away, along with the
  // DNS settings and the adapter.
  EXPECT_EQ(driver->open_adapters(), 0u);
  EXPECT_EQ(table->current_routes(Family::V4).size(), 1u);
  EXPECT_TRUE(dns->current().empty());
}

TEST_F(Bridge, ARefusedExtraRootsFileFailsTheStartBeforeTheAdapterIsMade) {
  const auto file =
      std::filesystem::temp_directory_path() / ("zq-bridge-roots-" + std::to_string(getpid()));
  std::ofstream(file) << "-----BEGIN CERTIFICATE-----\n";
  // Set explicitly because a usual umask strips the write bits of group and others from a new
  // file, and those bits are what the start must refuse.
  std::filesystem::permissions(file, std::filesystem::perms(0666));
  auto started = engine_starter_with_roots(platform, file)(EngineStart{"", test_profile(), {}});
  std::filesystem::remove(file);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "extra roots: " + file.string() + ": writable by group or others");
  EXPECT_EQ(driver->open_adapters(), 0u);
  EXPECT_EQ(table->current_routes(Family::V4).size(), 1u);
}

TEST_F(Bridge, TheNetworkSeamSeesDefaultRoutesAndOwnsBypassRoutes) {
  auto network = host_network(table, dns, platform.data_dir);
  auto routes = network->default_routes_snapshot();
  EXPECT_EQ(routes.first, (PhysicalRoute{2, 2}));
  EXPECT_FALSE(routes.second);

  EXPECT_EQ(network->add_bypass_routes({}), nullptr);
  auto bypass = network->add_bypass_routes({"10.0.0.0/8", "2001:db8::/32"});
  ASSERT_NE(bypass, nullptr);
  EXPECT_EQ(table->current_routes(Family::V4).size(), 2u);
  bypass.reset();
  EXPECT_EQ(table->current_routes(Family::V4).size(), 1u);

  auto leftover = network->add_bypass_routes({"10.0.0.0/8"});
  table->put_route(table->current_routes(Family::V4).back());  // a second copy nobody owns
  // A lower bound: the handle above is still alive, and the check leaves open whether its route is
  // counted along with the copy.
  EXPECT_GE(network->delete_stale_routes(), 1u);
}

}  // namespace
}  // namespace zq::win
