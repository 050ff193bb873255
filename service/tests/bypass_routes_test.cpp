/*
 * Tests the bypass routes at three levels: reading one exclusion entry, adding and removing routes
 * in a recording fake table, and the same against the kernel in a network namespace. The fake
 * table makes batches, refusals and log events countable. The namespace tests show what the kernel
 * really accepts and keeps, and are skipped where no namespace can be created.
 */
#include "service/bypass_routes.hpp"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fake/recording_route_table.hpp"
#include "platform/linux/netlink_route_table.hpp"
#include "platform/testing/test_namespace.hpp"
#include "runtime/log.hpp"

namespace zq::win {
namespace {

using boost::asio::ip::make_address;
using platform::Family;
using platform::IpPrefix;
using platform::RouteRow;

TEST(BypassEntry, ReadsAddressSlashPrefixWithBlanksAndSkipsTheRest) {
  // An empty `prefix` means the entry must be refused. The length is read as a number from 0 to
  // 255 whatever the family, so 255 passes and 256 does not. The entry with the no-break space is
  // split into two literals because the hex escape would otherwise swallow the "fe" of the address
  // as further digits.
  struct Case {
    const char* entry;
    std::optional<IpPrefix> prefix;
  } cases[] = {
      {"10.0.0.0/8", IpPrefix{make_address("10.0.0.0"), 8}},
      {" 192.168.0.0 / 16 ", IpPrefix{make_address("192.168.0.0"), 16}},
      {"\xC2\xA0"
       "fe80::/10\t",
       IpPrefix{make_address("fe80::"), 10}},                     // Unicode blanks too
      {"10.0.0.0/255", IpPrefix{make_address("10.0.0.0"), 255}},  // the system judges it
      {"10.0.0.0/+8", IpPrefix{make_address("10.0.0.0"), 8}},
      {"10.0.0.0", std::nullopt},
      {"10.0.0.0/x", std::nullopt},
      {"10.0.0.0/256", std::nullopt},
      {"10.0.0.0/-1", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"example.com/24", std::nullopt},
      {"fe80::1%eth0/64", std::nullopt},
      {"/8", std::nullopt},
  };
  // The entry is printed on a mismatch, since the loop gives no other hint which case failed.
  for (const auto& c : cases) EXPECT_EQ(parse_bypass_entry(c.entry), c.prefix) << c.entry;
}

// A machine with one interface, index 2, and a default route for each family. The tests take their
// expected next hops from these two rows.
struct FakeTable : ::testing::Test {
  void SetUp() override {
    table->put_link({2, "eth0", true, true, 1500, ""});
    RouteRow v4;
    v4.ifindex = 2;
    v4.destination = {make_address("0.0.0.0"), 0};
    v4.gateway = make_address("192.0.2.1");
    v4.priority = 100;
    table->put_route(v4);
    // Copied for the interface index and priority; the family, destination and gateway must all
    // change, or the row would mix families.
    RouteRow v6 = v4;
    v6.family = Family::V6;
    v6.destination = {make_address("::"), 0};
    v6.gateway = make_address("fe80::1");
    table->put_route(v6);
  }
  std::shared_ptr<platform::fake::RecordingRouteTable> table =
      std::make_shared<platform::fake::RecordingRouteTable>();
};

TEST_F(FakeTable, AnEmptyListGivesNoRoutesAndNoEvent) {
  zq::log::Capture log;
  // No list at all, rather than an empty one, is the result when nothing is asked for.
  EXPECT_FALSE(add_bypass_routes(table, {}));
  EXPECT_TRUE(log.events().empty());
  // The two routes from SetUp do not count here: the put functions fill the table without being
  // recorded as calls.
  EXPECT_EQ(table->route_calls(), 0u);
}

TEST_F(FakeTable, EachUsableNetworkGoesThroughThePhysicalNextHopInOneBatch) {
  zq::log::Capture log;
  // The first three entries are usable despite their blanks. The others lack a length, have one
  // that is no number, or name a host instead of an address.
  const std::vector<std::string> exclude{" 10.0.0.0 /8", "fe80::/10",  "192.168.0.0/ 16",
                                         "10.0.0.0",     "10.0.0.0/x", "name.example/8"};
  auto routes = add_bypass_routes(table, exclude);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 3u);
  const RouteRow& first = routes->rows()[0];
  EXPECT_EQ(first.destination, (IpPrefix{make_address("10.0.0.0"), 8}));
  EXPECT_EQ(first.ifindex, 2u);
  EXPECT_EQ(first.gateway, make_address("192.0.2.1"));
  // The default route has priority 100, so this shows that a bypass route takes over its next hop
  // but not its priority.
  EXPECT_EQ(first.priority, 47u);
  EXPECT_EQ(first.protocol, platform::ROUTE_PROTOCOL);
  // Row 1 is fe80::/10: the rows keep the order of the entries, and each family uses its own
  // gateway.
  EXPECT_EQ(routes->rows()[1].gateway, make_address("fe80::1"));
  EXPECT_EQ(table->batch_calls(), 1u);
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].target, "zq_windows::tunnel");
  // rfind with position 0 tests for a prefix, so the text after the bracket is left open.
  EXPECT_EQ(log.events()[0].message.rfind("bypass: 3 of 6 networks around the tunnel (", 0), 0u);

  // Dropping the list deletes exactly its routes.
  remove_bypass_routes(routes);
  EXPECT_FALSE(routes);
  EXPECT_EQ(table->deleted_routes().size(), 3u);
  // The route that remains is the IPv4 default route from SetUp, which the list did not create.
  EXPECT_EQ(table->current_routes(Family::V4).size(), 1u);
}

TEST_F(FakeTable, RefusedNetworksAndFamiliesWithoutADefaultRouteAreSkipped) {
  zq::log::Capture log;
  // Refuses the /12 alone, as the system would with an error code; the other networks of the batch
  // must still get through.
  table->set_route_fault(
      [](const RouteRow& r, bool) { return r.destination.length == 12 ? EINVAL : 0; });
  RouteRow v6_default = table->current_routes(Family::V6).front();
  // Without an IPv6 default route there is no next hop for 2001:db8::/32. With the /12 refused as
  // well, one of three is left.
  table->delete_route(v6_default);
  auto routes = add_bypass_routes(
      table, std::vector<std::string>{"172.16.0.0/12", "2001:db8::/32", "10.0.0.0/8"});
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->size(), 1u);
  EXPECT_TRUE(log.contains(zq::log::Level::info, "bypass: 1 of 3 networks around the tunnel"));
}

TEST_F(FakeTable, AnExistingIdenticalRouteCountsAsCreated) {
  // `first` has to stay alive: dropping it would delete its route, and the second call would no
  // longer meet an existing one.
  auto first = add_bypass_routes(table, std::vector<std::string>{"10.0.0.0/8"});
  auto second = add_bypass_routes(table, std::vector<std::string>{"10.0.0.0/8"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 1u);
}

// Against the kernel, in a namespace with a physical interface and default routes of both families.
TEST(BypassRoutesInNamespace, RoutesAppearOnThePhysicalNextHopAndGoWithTheList) {
  auto net = platform::testing::TestNetwork::create();
  if (!net) GTEST_SKIP() << platform::testing::TestNamespace::skip_reason();
  // Entered before the table is built and phys0 is looked up, because sockets and interface
  // indexes belong to the network namespace of the calling thread.
  platform::testing::Entered inside(*net->inside);
  auto table = std::make_shared<platform::NetlinkRouteTable>();
  const unsigned phys = if_nametoindex("phys0");

  // Matches the protocol as well as the destination, so a route that something else set up for the
  // same network is not taken for a bypass route.
  auto find = [&](Family f, const char* dst, std::uint8_t len) -> std::optional<RouteRow> {
    auto rows = table->routes(f);
    for (const auto& r : *rows) {
      if (r.destination == IpPrefix{make_address(dst), len} &&
          r.protocol == platform::ROUTE_PROTOCOL)
        return r;
    }
    return std::nullopt;
  };

  auto routes = add_bypass_routes(
      table, std::vector<std::string>{"10.0.0.0/8", "2001:db8:5::/48", "10.0.0.1/8"});
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->size(), 2u);  // the kernel refuses a host part beyond the prefix
  auto v4 = find(Family::V4, "10.0.0.0", 8);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ifindex, phys);
  EXPECT_EQ(v4->gateway, make_address("198.18.0.1"));
  EXPECT_EQ(v4->priority, 47u);
  auto v6 = find(Family::V6, "2001:db8:5::", 48);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ifindex, phys);
  EXPECT_EQ(v6->gateway, make_address("2001:db8:18::1"));

  remove_bypass_routes(routes);
  // Asks the kernel again rather than the list, which is gone by now.
  EXPECT_FALSE(find(Family::V4, "10.0.0.0", 8));
  EXPECT_FALSE(find(Family::V6, "2001:db8:5::", 48));
}

TEST(BypassRoutesInNamespace, RoutesLeftByAKilledRunAreRemovedAtTheNextStart) {
  auto net = platform::testing::TestNetwork::create();
  if (!net) GTEST_SKIP() << platform::testing::TestNamespace::skip_reason();
  platform::testing::Entered inside(*net->inside);
  auto table = std::make_shared<platform::NetlinkRouteTable>();
  // Counted before any bypass route exists, so that the default route and the interface's own
  // routes drop out of the later comparisons.
  std::size_t before_v4 = table->routes(Family::V4)->size();

  // What a killed run leaves: its bypass routes, which nobody removed (its adapter went with the
  // process). The rows are those the run made; the test puts them back after the list is gone.
  auto made = add_bypass_routes(
      table, std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "2001:db8:5::/48"});
  ASSERT_EQ(made->size(), 3u);
  // A copy, because resetting the list deletes its routes and ends the life of its rows.
  const std::vector<RouteRow> rows = made->rows();
  made.reset();
  // One result per row, 0 for success. No list owns these routes now, so nothing but the cleanup
  // under test will remove them.
  ASSERT_EQ(table->add_routes(rows), (std::vector<int>{0, 0, 0}));
  // Two of the three networks are IPv4.
  EXPECT_EQ(table->routes(Family::V4)->size(), before_v4 + 2);

  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zq-stale-ns-" + std::to_string(getpid()));
  // Counts both families. Together with the IPv4 count returning to its start value, it shows that
  // the namespace's own routes were left alone.
  EXPECT_EQ(core::delete_stale_routes(*table, dir), 3u);
  EXPECT_EQ(table->routes(Family::V4)->size(), before_v4);
}

}  // namespace
}  // namespace zq::win
