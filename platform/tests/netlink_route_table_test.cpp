/*
 * Runs NetlinkRouteTable against the kernel inside network namespaces made for the tests, so
 * links, addresses and routes can be changed without touching the machine's own. Tests look up an
 * interface by name with find_link, use its index in the rows they send, and read the tables back
 * to see the effect. Changes answer with 0 or a positive errno value, and the tests pin down which
 * one. Where a namespace cannot be created the test is skipped. The last test checks the guard
 * that refuses changes outside such a namespace.
 */
#include "platform/linux/netlink_route_table.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/testing/test_namespace.hpp"

namespace zq::platform {
namespace {

using boost::asio::ip::make_address;
using testing::Entered;
using testing::TestNamespace;
using testing::TestNetwork;

// A failed dump and an unknown name both give nullopt, so callers assert on the result before
// using the index.
std::optional<LinkInfo> find_link(NetlinkRouteTable& table, std::string_view name) {
  auto links = table.links();
  if (!links) return std::nullopt;
  for (const auto& l : *links) {
    if (l.name == name) return l;
  }
  return std::nullopt;
}

// Compares the fields a test sets, plus the main table, which RouteRow literals here leave to its
// default. A failed dump counts as not found.
bool has_route(NetlinkRouteTable& table, const RouteRow& row) {
  auto rows = table.routes(row.family);
  if (!rows) return false;
  for (const auto& r : *rows) {
    if (r.destination == row.destination && r.ifindex == row.ifindex &&
        r.priority == row.priority && r.gateway == row.gateway && r.protocol == row.protocol &&
        r.table == MAIN_TABLE) {
      return true;
    }
  }
  return false;
}

TEST(NetlinkRouteTable, SnapshotsShowTheNamespacesLinksAddressesAndDefaultRoutes) {
  auto net = TestNetwork::create();
  if (!net) GTEST_SKIP() << TestNamespace::skip_reason();
  Entered inside(*net->inside);
  ASSERT_TRUE(inside.ok());
  NetlinkRouteTable table;

  auto phys = find_link(table, "phys0");
  ASSERT_TRUE(phys);
  EXPECT_TRUE(phys->up);
  EXPECT_TRUE(phys->running);
  EXPECT_EQ(phys->mtu, 1500u);
  auto by_index = table.link(phys->index);
  ASSERT_TRUE(by_index);
  EXPECT_EQ(by_index->name, "phys0");
  // An index no interface has must give an empty result, not some default link.
  EXPECT_FALSE(table.link(999999));

  auto v4 = table.addresses(Family::V4);
  ASSERT_TRUE(v4);
  EXPECT_NE(std::find(v4->begin(), v4->end(),
                      AddressRow{phys->index, {make_address("198.18.0.2"), 24}, false}),
            v4->end());
  auto v6 = table.addresses(Family::V6);
  ASSERT_TRUE(v6);
  bool global6 = false;
  // The address alone is compared, because the kernel may list others on the interface, such as a
  // link-local one.
  for (const auto& a : *v6) global6 |= a.prefix.address == make_address("2001:db8:18::2");
  EXPECT_TRUE(global6);

  for (auto [family, gateway] :
       {std::pair{Family::V4, "198.18.0.1"}, std::pair{Family::V6, "2001:db8:18::1"}}) {
    auto routes = table.routes(family);
    ASSERT_TRUE(routes);
    bool found = false;
    for (const auto& r : *routes) {
      if (r.destination.length == 0 && r.table == MAIN_TABLE &&
          r.gateway == make_address(gateway)) {
        found = r.ifindex == phys->index;
      }
    }
    EXPECT_TRUE(found) << gateway;
  }
}

TEST(NetlinkRouteTable, RoutesAreAddedOnceAndDeletedOnceInBothFamilies) {
  auto net = TestNetwork::create();
  if (!net) GTEST_SKIP() << TestNamespace::skip_reason();
  Entered inside(*net->inside);
  NetlinkRouteTable table;
  auto phys = find_link(table, "phys0");
  ASSERT_TRUE(phys);

  const RouteRow rows[] = {
      {Family::V4,
       phys->index,
       {make_address("10.9.0.0"), 16},
       make_address("198.18.0.1"),
       47,
       ROUTE_PROTOCOL},
      {Family::V6,
       phys->index,
       {make_address("2001:db8:99::"), 48},
       make_address("2001:db8:18::1"),
       47,
       ROUTE_PROTOCOL},
      {Family::V4, phys->index, {make_address("0.0.0.0"), 1}, std::nullopt, 1, ROUTE_PROTOCOL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.destination.address.to_string());
    EXPECT_EQ(table.add_route(row), 0);
    EXPECT_TRUE(has_route(table, row));
    // The repeated add must leave a single route behind: one delete then succeeds, the route is
    // gone from the dump, and the second delete finds nothing and gives ESRCH.
    EXPECT_EQ(table.add_route(row), EEXIST);
    EXPECT_EQ(table.delete_route(row), 0);
    EXPECT_FALSE(has_route(table, row));
    EXPECT_EQ(table.delete_route(row), ESRCH);
  }
  // A host part beyond the prefix and an unknown interface are refused.
  EXPECT_EQ(table.add_route({Family::V4,
                             phys->index,
                             {make_address("10.9.0.1"), 16},
                             std::nullopt,
                             47,
                             ROUTE_PROTOCOL}),
            EINVAL);
  // The prefix is valid here, so the refusal can come from the interface index alone.
  EXPECT_EQ(
      table.add_route(
          {Family::V4, 999999, {make_address("10.9.0.0"), 16}, std::nullopt, 47, ROUTE_PROTOCOL}),
      ENODEV);
}

TEST(NetlinkRouteTable, BatchesReportOneStatusPerRowInOrder) {
  auto net = TestNetwork::create(false);
  if (!net) GTEST_SKIP() << TestNamespace::skip_reason();
  Entered inside(*net->inside);
  NetlinkRouteTable table;
  auto phys = find_link(table, "phys0");
  ASSERT_TRUE(phys);

  // More rows than fit in one send buffer, with a bad one in the middle.
  std::vector<RouteRow> rows;
  for (int i = 0; i < 3000; ++i) {
    boost::asio::ip::address_v4::bytes_type b{
        {10, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i & 0xff), 0}};
    rows.push_back({Family::V4,
                    phys->index,
                    {boost::asio::ip::address_v4(b), 24},
                    make_address("198.18.0.1"),
                    47,
                    ROUTE_PROTOCOL});
  }
  rows[1500].destination.length = 8;  // 10.5.220.0/8 has host bits set
  auto added = table.add_routes(rows);
  ASSERT_EQ(added.size(), rows.size());
  // Status i belongs to row i. The zeros after 1500 show that a refused row neither stops the
  // batch nor shifts the later answers.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(added[i], i == 1500 ? EINVAL : 0) << i;
  auto deleted = table.delete_routes(rows);
  // Row 1500 was never added, so its delete must fail too; which error it gives is left open.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(deleted[i] != 0, i == 1500) << i;
  EXPECT_FALSE(has_route(table, rows[0]));
}

TEST(NetlinkRouteTable, AddressesAndLinkSettings) {
  auto ns = TestNamespace::create();
  if (!ns) GTEST_SKIP() << TestNamespace::skip_reason();
  // A veth pair is purely virtual, so the test needs no hardware and starts from a link that is
  // down.
  ASSERT_EQ(ns->ip({"link", "add", "dummy7", "type", "veth", "peer", "name", "dummy8"}), 0);
  Entered inside(*ns);
  NetlinkRouteTable table;
  auto link = find_link(table, "dummy7");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->up);

  // Brings the link up and sets its MTU in one call; both are checked below.
  EXPECT_EQ(table.set_link_up(link->index, 1400), 0);
  EXPECT_EQ(table.set_alias(link->index, "0123456789abcdef0123456789abcdef"), 0);
  EXPECT_EQ(table.add_address(link->index, {make_address("10.66.0.2"), 32}), 0);
  EXPECT_EQ(table.add_address(link->index, {make_address("10.66.0.2"), 32}), EEXIST);
  EXPECT_EQ(table.add_address(link->index, {make_address("fd66:66::2"), 128}), 0);

  // The earlier result is a snapshot from before the changes, so the link is read again by index.
  auto after = table.link(link->index);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->up);
  EXPECT_EQ(after->mtu, 1400u);
  EXPECT_EQ(after->alias, "0123456789abcdef0123456789abcdef");
  auto v6 = table.addresses(Family::V6);
  ASSERT_TRUE(v6);
  // Added without duplicate detection: usable as a source at once.
  EXPECT_NE(std::find(v6->begin(), v6->end(),
                      AddressRow{link->index, {make_address("fd66:66::2"), 128}, false}),
            v6->end());
}

TEST(NamespaceGuard, ChangesInTheMachinesOwnNamespaceAreRefusedInTests) {
  ASSERT_TRUE(namespace_guard_enabled());  // the test helper turned it on
  EXPECT_FALSE(check_namespace_allowed());
  NetlinkRouteTable table;
  // An interface index that cannot exist: even a broken guard would change nothing here.
  const RouteRow row{Family::V4,   999999, {make_address("10.9.0.0"), 16},
                     std::nullopt, 47,     ROUTE_PROTOCOL};
  // EPERM must come from the guard: the kernel would answer ENODEV for this index, as the end of
  // the test shows.
  EXPECT_EQ(table.add_route(row), EPERM);
  EXPECT_EQ(table.delete_route(row), EPERM);
  EXPECT_EQ(table.add_address(999999, {make_address("10.66.0.2"), 32}), EPERM);
  EXPECT_EQ(table.set_link_up(999999, 1500), EPERM);

  // Created after the checks above, so those still run on machines where the rest is skipped.
  auto ns = TestNamespace::create();
  if (!ns) GTEST_SKIP() << TestNamespace::skip_reason();
  Entered inside(*ns);
  EXPECT_TRUE(check_namespace_allowed());
  // Same table and same row as before: the change from EPERM to ENODEV is due to the namespace
  // alone.
  EXPECT_EQ(table.add_route(row), ENODEV);  // reaches the kernel inside the test's namespace
}

}  // namespace
}  // namespace zq::platform
