/*
 * Checks how the physical default route is chosen, how the split routes and the DNS go on and off,
 * which stale routes are deleted, and how a socket is tied to the physical interface. The route
 * tests run over recording fakes. The HookNetwork tests use the real kernel inside network
 * namespaces and are skipped where those or /dev/net/tun cannot be had. Their SetUp turns the
 * split routes on, so a socket enters the adapter unless bind_to_physical_interface was called on
 * it before the connect.
 */
#include "core/routes.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "core/adapter_guid.hpp"
#include "platform/fake/queue_tun.hpp"
#include "platform/fake/recording_dns.hpp"
#include "platform/fake/recording_route_table.hpp"
#include "platform/linux/netlink_route_table.hpp"
#include "platform/linux/tun_driver.hpp"
#include "platform/testing/test_namespace.hpp"

namespace zq::core {
namespace {

using boost::asio::ip::make_address;
using platform::LinkInfo;
using platform::ROUTE_PROTOCOL;

// Without a gateway the row is on-link. The metric is stored in priority, the field that decides
// between several default routes.
RouteRow default_route(Family f, std::uint32_t ifindex, std::uint32_t metric,
                       const char* gateway = nullptr) {
  RouteRow r;
  r.family = f;
  r.ifindex = ifindex;
  r.destination = {platform::unspecified(f), 0};
  if (gateway) r.gateway = make_address(gateway);
  r.priority = metric;
  return r;
}

LinkInfo link(std::uint32_t index, bool running = true) {
  return {index, "eth" + std::to_string(index), true, running, 1500, ""};
}

TEST(FindDefaultRoute, PicksTheCheapestConnectedPhysicalDefaultRouteFirstAmongEquals) {
  // Link 9 is the adapter that the search must leave out and link 4 is not running. Interface 77
  // in the table below is missing here on purpose of the "unknown interface" case.
  const std::vector<LinkInfo> links{link(2), link(3), link(4, false), link(9)};
  RouteRow split = default_route(Family::V4, 9, 0);
  split.destination.length = 1;  // a half-size split route is never a default route
  RouteRow other_table = default_route(Family::V4, 3, 1);
  other_table.table = 100;
  RouteRow unreachable = default_route(Family::V4, 0, 0);
  unreachable.type = 7;
  struct Case {
    const char* what;
    std::vector<RouteRow> routes;
    std::optional<std::uint32_t> chosen;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"one", {default_route(Family::V4, 2, 100)}, 2},
      {"lower metric wins",
       {default_route(Family::V4, 2, 100), default_route(Family::V4, 3, 50)},
       3},
      {"equal: first listed",
       {default_route(Family::V4, 3, 100), default_route(Family::V4, 2, 100)},
       3},
      {"unconnected never, however cheap",
       {default_route(Family::V4, 2, 100), default_route(Family::V4, 4, 0)},
       2},
      {"unknown interface", {default_route(Family::V4, 77, 0)}, std::nullopt},
      {"the adapter's own",
       {default_route(Family::V4, 9, 0), default_route(Family::V4, 2, 600)},
       2},
      {"split routes", {split}, std::nullopt},
      {"other tables and types", {other_table, unreachable}, std::nullopt},
      {"other family", {default_route(Family::V6, 2, 0)}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The false asks for IPv4, so a lone IPv6 row gives no result. The 9 is the adapter to leave
    // out: its route with metric 0 loses to the one on interface 2 with metric 600.
    auto chosen = find_default_route(c.routes, links, false, 9);
    EXPECT_EQ(chosen ? std::optional(chosen->ifindex) : std::nullopt, c.chosen) << c.what;
  }
}

// One physical interface, index 2, with an IPv4 default route and, if asked for, an IPv6 one. The
// IPv6 route is what decides whether add_split_routes adds two rows or four.
struct FakeMachine {
  std::shared_ptr<platform::fake::RecordingRouteTable> table =
      std::make_shared<platform::fake::RecordingRouteTable>();
  std::shared_ptr<platform::fake::RecordingDns> dns =
      std::make_shared<platform::fake::RecordingDns>();
  // Takes table in its initializer, so it must stay declared after it.
  std::shared_ptr<platform::fake::QueueTunDriver> driver =
      std::make_shared<platform::fake::QueueTunDriver>(table);

  FakeMachine(bool ipv6) {
    table->put_link(link(2));
    table->put_route(default_route(Family::V4, 2, 100, "192.0.2.1"));
    if (ipv6) table->put_route(default_route(Family::V6, 2, 1024, "fe80::1"));
  }
  // The adapter index is process-wide; without this a value set during one test would still be
  // there in the next.
  ~FakeMachine() { set_adapter_index(0); }
};

TEST(SplitRoutes, TheIpv6PairComesOnlyWithAPhysicalIpv6DefaultRoute) {
  for (bool ipv6 : {false, true}) {
    FakeMachine m(ipv6);
    auto adapter = *m.driver->create_adapter("Orlune", DEFAULT_ADAPTER_GUID);
    auto rows = add_split_routes(*m.table, adapter->ifindex());
    ASSERT_TRUE(rows);
    // The IPv4 pair comes first and the IPv6 pair after it. Both the returned rows and the
    // recorded additions are compared as whole lists, so this order is part of the check.
    std::vector<RouteRow> expected = split_routes(Family::V4, adapter->ifindex());
    if (ipv6) {
      auto v6 = split_routes(Family::V6, adapter->ifindex());
      expected.insert(expected.end(), v6.begin(), v6.end());
    }
    EXPECT_EQ(*rows, expected) << ipv6;
    EXPECT_EQ(m.table->added_routes(), expected);
    for (const auto& r : expected) {
      EXPECT_EQ(r.destination.length, 1);
      EXPECT_FALSE(r.gateway);  // on-link
      // The families differ because Linux takes an IPv6 metric of 0 as a request for its default
      // of 1024. The lowest metric an IPv6 route can really have is therefore 1, while for IPv4 it
      // is 0.
      EXPECT_EQ(r.priority, r.family == Family::V4 ? 0u : 1u);
      EXPECT_EQ(r.protocol, ROUTE_PROTOCOL);
    }
  }
}

TEST(SplitRoutes, TheFirstFailureIsReturnedAndEarlierRoutesStay) {
  FakeMachine m(true);
  auto adapter = *m.driver->create_adapter("Orlune", DEFAULT_ADAPTER_GUID);
  // The first IPv6 row fails after both IPv4 rows went in. add_split_routes does not undo them, so
  // after an error the caller has to deal with what is already in the table.
  m.table->set_route_fault(
      [](const RouteRow& r, bool) { return r.family == Family::V6 ? ENODEV : 0; });
  auto rows = add_split_routes(*m.table, adapter->ifindex());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "route: No such device (os error 19)");
  EXPECT_EQ(m.table->added_routes().size(), 2u);  // the IPv4 pair
  // An identical route that exists already counts as created.
  m.table->set_route_fault(nullptr);
  auto again = add_split_routes(*m.table, adapter->ifindex());
  ASSERT_TRUE(again);
  // The two IPv4 rows were there already, yet all four are returned. The result is the full set
  // that belongs to the adapter, not just the rows this call added.
  EXPECT_EQ(again->size(), 4u);
}

TEST(RouteSet, SwitchesRoutesAndDnsOffAndOnOnlyOnChange) {
  FakeMachine m(false);
  auto adapter = *m.driver->create_adapter("Orlune", DEFAULT_ADAPTER_GUID);
  auto rows = *add_split_routes(*m.table, adapter->ifindex());
  // Given rows that are already in the table, the set starts in the on state without any call of
  // its own.
  RouteSet set(m.table, m.dns, adapter, rows);
  ASSERT_TRUE(set.is_on());

  ASSERT_TRUE(set_routes(set, true));  // already on: nothing happens
  // These two calls are the additions made by add_split_routes above; the set made none.
  EXPECT_EQ(m.table->route_calls(), 2u);
  EXPECT_TRUE(m.dns->calls().empty());

  ASSERT_TRUE(set_routes(set, false));
  EXPECT_FALSE(set.is_on());
  EXPECT_TRUE(m.table->current_routes(Family::V4).size() == 1);  // the physical default remains
  ASSERT_EQ(m.dns->calls().size(), 1u);
  // Switching off clears the adapter's DNS by setting an empty server list.
  EXPECT_TRUE(m.dns->calls()[0].servers.empty());
  ASSERT_TRUE(set_routes(set, false));  // already off: DNS untouched
  EXPECT_EQ(m.dns->calls().size(), 1u);

  // IPv6 appeared while the routes were off: the next switch on adds its pair too.
  m.table->put_route(default_route(Family::V6, 2, 1024, "fe80::1"));
  ASSERT_TRUE(set_routes(set, true));
  // The physical default and the two half routes. The set was built with IPv4 rows only, so
  // switching on looks for the physical default routes afresh and does not replay the old list.
  EXPECT_EQ(m.table->current_routes(Family::V6).size(), 3u);
  EXPECT_EQ(m.dns->current(),
            std::vector<IpAddress>(adapter_dns_servers().begin(), adapter_dns_servers().end()));
}

TEST(RouteSet, FailuresKeepTheStateOrReportTheDnsError) {
  FakeMachine m(false);
  auto adapter = *m.driver->create_adapter("Orlune", DEFAULT_ADAPTER_GUID);
  // With no rows the set starts off. If it counted as on, the switch below would do nothing and
  // report success.
  RouteSet set(m.table, m.dns, adapter, {});

  m.table->set_route_fault([](const RouteRow&, bool) { return ENODEV; });
  auto on = set_routes(set, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text(), "route: No such device (os error 19)");
  // The set stays off when no route could be added, so a later call with true tries again.
  EXPECT_FALSE(set.is_on());

  m.table->set_route_fault(nullptr);
  // The routes go in before the DNS is set. A DNS failure is returned, but the routes are not
  // taken back, so the caller gets an error from a set that is on.
  m.dns->set_failure("dns: no resolver");
  on = set_routes(set, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text(), "dns: no resolver");
  EXPECT_TRUE(set.is_on());  // the routes stay on
}

TEST(DeleteStaleRoutes, RemovesRoutesOnTheStoredAdapterAndBypassRoutesAnywhere) {
  FakeMachine m(true);
  m.table->put_link(link(5));
  // The stored (default) GUID names interface 6, the adapter of a run that is still around.
  m.table->put_link({6, "Orlune", true, true, 1500, platform::to_hex(DEFAULT_ADAPTER_GUID)});
  auto bypass = [](Family f, const char* dst, std::uint8_t len, std::uint32_t ifindex,
                   std::uint32_t metric, std::uint8_t protocol) {
    RouteRow r;
    r.family = f;
    r.ifindex = ifindex;
    r.destination = {make_address(dst), len};
    r.priority = metric;
    r.protocol = protocol;
    return r;
  };
  // These go for their interface alone: 6 is the one that carries the stored GUID. The bypass rows
  // below are judged by metric, protocol and destination, whatever interface they are on.
  for (const auto& r : split_routes(Family::V4, 6)) m.table->put_route(r);
  m.table->put_route(bypass(Family::V4, "10.0.0.0", 8, 5, BYPASS_METRIC, ROUTE_PROTOCOL));  // stale
  m.table->put_route(
      bypass(Family::V6, "2001:db8::", 32, 2, BYPASS_METRIC, ROUTE_PROTOCOL));    // stale
  m.table->put_route(bypass(Family::V4, "10.1.0.0", 16, 2, BYPASS_METRIC, 4));    // not ours
  m.table->put_route(bypass(Family::V4, "10.2.0.0", 16, 2, 48, ROUTE_PROTOCOL));  // other metric
  m.table->put_route(
      bypass(Family::V4, "0.0.0.0", 0, 5, BYPASS_METRIC, ROUTE_PROTOCOL));  // a default route

  // Nothing here creates this directory, so there is no stored GUID file and the default GUID
  // applies.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zq-stale-" + std::to_string(getpid()));
  // Four go: the two half routes on interface 6 and the two bypass rows marked stale. Four IPv4
  // rows stay: the physical default, the row of another protocol, the row with metric 48 and the
  // default route on interface 5.
  EXPECT_EQ(delete_stale_routes(*m.table, dir), 4u);
  EXPECT_EQ(m.table->current_routes(Family::V4).size(), 4u);
  EXPECT_EQ(m.table->current_routes(Family::V6).size(), 1u);

  // No interface carries the stored GUID: only the bypass rule applies.
  m.table->remove_link(6);
  // The same kind of half route, but on an interface that does not carry the GUID. They have our
  // protocol and still stay, because their metric is not the bypass metric.
  for (const auto& r : split_routes(Family::V4, 5)) m.table->put_route(r);
  EXPECT_EQ(delete_stale_routes(*m.table, dir), 0u);
}

TEST(DeleteStaleRoutes, ASnapshotFailureDeletesNothing) {
  FakeMachine m(false);
  m.table->fail_snapshots(true);
  // A failed snapshot gives the same 0 as a table with nothing stale, so the caller cannot tell
  // the two apart from the count.
  EXPECT_EQ(delete_stale_routes(*m.table, "/nonexistent"), 0u);
  EXPECT_FALSE(physical_default_route(*m.table, false));
}

// The hook against a real kernel: a namespace with a physical interface, an adapter with the
// split routes on, and the outside network answering on the gateway's side.
struct HookNetwork : ::testing::Test {
  // A skip returns from here at once, but TearDown still runs. It must therefore cope with an
  // adapter and a namespace entry that were never set.
  void SetUp() override {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    net = platform::testing::TestNetwork::create();
    if (!net) GTEST_SKIP() << platform::testing::TestNamespace::skip_reason();
    // The "far" addresses live on the outside's side of the link.
    ASSERT_EQ(net->outside->ip({"addr", "add", "203.0.113.7/32", "dev", "lo"}), 0);
    ASSERT_EQ(net->outside->ip({"addr", "add", "2001:db8:77::7/128", "dev", "lo"}), 0);
    ASSERT_EQ(net->outside->ip({"route", "add", "default", "via", "198.18.0.2"}), 0);
    ASSERT_EQ(net->outside->ip({"-6", "route", "add", "default", "via", "2001:db8:18::2"}), 0);
    // From here on the thread is in the inside namespace, so the adapter and the sockets of the
    // tests are created there and not on the host.
    inside.emplace(*net->inside);
    driver = *platform::load_tun_driver("/dev/net/tun", table);
    adapter = *driver->create_adapter("Orlune", DEFAULT_ADAPTER_GUID);
    set_adapter_index(adapter->ifindex());
    ASSERT_EQ(table->add_address(adapter->ifindex(), {make_address("10.66.0.2"), 32}), 0);
    ASSERT_EQ(table->add_address(adapter->ifindex(), {make_address("fd66:66::2"), 128}), 0);
    // The link has to be up before the split routes are added: Linux refuses a route through an
    // interface that is down.
    ASSERT_EQ(table->set_link_up(adapter->ifindex(), 1500), 0);
    auto rows = add_split_routes(*table, adapter->ifindex());
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 4u);
  }
  void TearDown() override {
    // The adapter is released first, while the thread is still in the inside namespace; only then
    // is the namespace left.
    adapter.reset();
    inside.reset();
    set_adapter_index(0);
  }

  std::unique_ptr<platform::testing::TestNetwork> net;
  // Declared after net, so it is also destroyed before the namespaces it refers to.
  std::optional<platform::testing::Entered> inside;
  std::shared_ptr<platform::NetlinkRouteTable> table =
      std::make_shared<platform::NetlinkRouteTable>();
  std::shared_ptr<platform::TunDriver> driver;
  std::shared_ptr<platform::Adapter> adapter;
};

// The local address a TCP connection to `far` gets (or the errno of its failure).
std::variant<std::string, int> connect_from(int fd, const IpAddress& far) {
  // Has room for an address of either family. The branches fill it and set length to the size of
  // the one used.
  sockaddr_storage to{};
  socklen_t length;
  if (far.is_v6()) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&to);
    s->sin6_family = AF_INET6;
    auto b = far.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), s->sin6_addr.s6_addr);
    s->sin6_port = htons(9);
    length = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&to);
    s->sin_family = AF_INET;
    // to_uint gives the address in host byte order, so it is converted; the IPv6 bytes above are
    // already in network order.
    s->sin_addr.s_addr = htonl(far.to_v4().to_uint());
    s->sin_port = htons(9);
    length = sizeof *s;
  }
  // Nothing listens on port 9 there: the outside answers with a reset, which proves the path.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 || errno == ECONNREFUSED) {
    // An address set with bind stays on the socket after a refused connection, so it can still be
    // read here.
    sockaddr_storage local{};
    socklen_t l = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l);
    char text[64] = {};
    if (local.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
    } else {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
    }
    return std::string(text);
  }
  // No other call has run since the failed connect, so errno still holds its reason.
  return errno;
}

TEST_F(HookNetwork, ASocketThroughTheHookLeavesByThePhysicalInterfaceDespiteTheSplitRoutes) {
  for (const char* far : {"203.0.113.7", "2001:db8:77::7"}) {
    SCOPED_TRACE(far);
    const auto destination = make_address(far);
    const int family = destination.is_v6() ? AF_INET6 : AF_INET;
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On Linux the send timeout also limits a blocking connect. If the SYN went into the adapter,
    // where nobody answers, the test would fail after 5 seconds and not hang for minutes.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Must come before the connect, which picks the route and the source address.
    ASSERT_TRUE(bind_to_physical_interface(*table, fd, destination));
    auto result = connect_from(fd, destination);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<int>(result);
    EXPECT_EQ(std::get<std::string>(result), destination.is_v6() ? "2001:db8:18::2" : "198.18.0.2");
    close(fd);
  }
}

TEST_F(HookNetwork, TheKernelKeepsTheLowestMetricOfEachFamilyOnTheSplitRoutes) {
  for (Family family : {Family::V4, Family::V6}) {
    auto routes = table->routes(family);
    ASSERT_TRUE(routes);
    std::vector<std::uint32_t> metrics;
    for (const auto& row : *routes) {
      if (row.ifindex == adapter->ifindex() && row.destination.length == 1)
        metrics.push_back(row.priority);
    }
    const std::uint32_t lowest = family == Family::V4 ? 0 : 1;
    // Two entries for each family, one per half. Reading them back from the kernel shows that the
    // metrics were kept: an IPv6 metric of 0 would return as 1024.
    EXPECT_EQ(metrics, (std::vector<std::uint32_t>{lowest, lowest}));
  }
}

TEST_F(HookNetwork, WithoutTheHookTheSameSocketWouldEnterTheAdapter) {
  // Non-blocking, because no answer will come from the adapter: connect returns at once with
  // EINPROGRESS, and the source address is already chosen by then.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "203.0.113.7", &to.sin_addr);
  // In progress: the SYN went into the adapter.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  sockaddr_in local{};
  socklen_t l = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l);
  char text[32];
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  // The adapter's own address, since the half routes are more specific than the physical default
  // route and win whatever their metrics are.
  EXPECT_STREQ(text, "10.66.0.2");
  close(fd);
}

TEST_F(HookNetwork, AlreadyBoundSocketsAndFamiliesWithoutARoute) {
  // A UDP socket already bound to 0.0.0.0:0 is tied by the option; the later bind "fails"
  // with EINVAL, which counts as success.
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  EXPECT_TRUE(bind_to_physical_interface(*table, udp, make_address("203.0.113.7")));
  // Reads the option back from the kernel, since the success above does not show by itself that
  // the socket was tied to an interface. The name phys0 is looked up in the inside namespace, like
  // the socket.
  int bound = 0;
  socklen_t l = sizeof bound;
  getsockopt(udp, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &l);
  EXPECT_EQ(static_cast<unsigned>(bound), if_nametoindex("phys0"));
  close(udp);

  // Without a physical IPv6 default route IPv6 has "no network" while IPv4 still works.
  ASSERT_EQ(net->inside->ip({"-6", "route", "del", "default"}), 0);
  int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto status = bind_to_physical_interface(*table, v6, make_address("2001:db8:77::7"));
  // The split routes still cover IPv6 here, so a plain socket would enter the adapter. The hook
  // reports an error and does not let the caller go on that way unnoticed.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::NetworkUnreachable);
  EXPECT_EQ(status.error().text(), "no network");
  close(v6);
  int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(bind_to_physical_interface(*table, v4, make_address("203.0.113.7")));
  close(v4);
}

TEST_F(HookNetwork, OnlyALinkLocalAddressMeansTheOptionWithoutABind) {
  ASSERT_EQ(net->inside->ip({"addr", "flush", "dev", "phys0", "scope", "global"}), 0);
  ASSERT_EQ(net->inside->ip({"addr", "add", "169.254.3.4/16", "dev", "phys0"}), 0);
  // Without an address in the gateway's subnet the gateway cannot be reached, so the default route
  // is put back on-link, with no gateway.
  ASSERT_EQ(net->inside->ip({"route", "replace", "default", "dev", "phys0"}), 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Still a success: the physical default route exists and only a usable source address is
  // missing, so the local address read below stays 0.0.0.0.
  EXPECT_TRUE(bind_to_physical_interface(*table, fd, make_address("203.0.113.7")));
  sockaddr_in local{};
  socklen_t l = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l);
  EXPECT_EQ(local.sin_addr.s_addr, 0u);  // not bound to an address
  close(fd);
}

}  // namespace
}  // namespace zq::core
