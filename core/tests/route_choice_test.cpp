/*
 * Checks whether a flow goes direct or through the tunnel. For TCP the address verdict and the
 * name, if there is one, decide, and should_sniff tells whether a name could change the result.
 * For UDP only the address counts: the direct networks and the addresses learned earlier.
 */
#include "core/route_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::core {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

const Instant t0{std::chrono::hours(1)};

// A direct site wins wherever the address lies, so youtube.com goes direct here. Otherwise an
// address outside the networks means the tunnel, and inside them only a tunnel-only name such as
// i.ytimg.com does.
TEST(RouteChoice, TcpRulesInOrder) {
  auto rules = build_direct_rules(std::vector<std::string>{"bank.example", "youtube.com"},
                                  std::vector<std::string>{"10.0.0.0/8"});
  struct Case {
    const char* what;
    bool address_direct;
    std::optional<std::string> name;
    Route expected;
  };
  const Case cases[] = {
      {"direct site outside the networks", false, "www.bank.example", Route::Direct},
      {"direct site that is also tunnel-only", true, "youtube.com", Route::Direct},
      {"outside the networks, no name", false, std::nullopt, Route::Tunnel},
      {"outside the networks, other name", false, "other.example", Route::Tunnel},
      {"inside, tunnel-only name", true, "i.ytimg.com", Route::Tunnel},
      {"inside, other name", true, "other.example", Route::Direct},
      {"inside, no name (nothing sent)", true, std::nullopt, Route::Direct},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_tcp_route(c.address_direct, c.name, *rules), c.expected) << c.what;
  }
}

TEST(RouteChoice, SniffOnlyWhenTheRouteCanDependOnTheName) {
  auto none = build_direct_rules({}, std::vector<std::string>{"10.0.0.0/8"});
  auto sites = build_direct_rules(std::vector<std::string>{"bank.example"}, {});
  // With no sites and an outside address, every name leads to the tunnel.
  EXPECT_FALSE(should_sniff(false, *none));
  EXPECT_TRUE(should_sniff(true, *none));
  EXPECT_TRUE(should_sniff(false, *sites));
}

TEST(RouteChoice, UdpUsesNetworksAndLearnedDirectAddresses) {
  auto rules = build_direct_rules(std::vector<std::string>{"bank.example"},
                                  std::vector<std::string>{"10.0.0.0/8"});
  const auto learned = make_address("192.0.2.1");
  // Valid up to but not including t0 + 60s: at that instant the address goes through the tunnel
  // again.
  const std::pair<IpAddress, Instant> entry{learned, t0 + 60s};
  rules->learned_direct.insert({&entry, 1}, t0, 4096);
  EXPECT_EQ(choose_udp_route(*rules, make_address("10.2.3.4"), t0), Route::Direct);
  EXPECT_EQ(choose_udp_route(*rules, learned, t0), Route::Direct);
  EXPECT_EQ(choose_udp_route(*rules, learned, t0 + 60s), Route::Tunnel);
  EXPECT_EQ(choose_udp_route(*rules, make_address("8.8.8.8"), t0), Route::Tunnel);
}

}  // namespace
}  // namespace zq::core
