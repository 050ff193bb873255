/*
 * Checks which addresses and site names are routed directly. Network texts become address ranges,
 * sorted and merged when they overlap, and site names become a normalised sorted list. An address
 * lookup first honours a learned tunnel entry that has not expired and then the ranges. The
 * current time is an argument of the lookups and of the expiry map, so expiry is tested without
 * waiting.
 */
#include "core/direct_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::core {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

const Instant t0{std::chrono::hours(1)};

// Takes the networks first, whereas build_direct_rules takes the sites first.
std::shared_ptr<DirectRules> rules_with(std::vector<std::string> nets,
                                        std::vector<std::string> sites = {}) {
  return build_direct_rules(sites, nets);
}

// Gives both address families the form "start-end", so one table can hold them; text that did not
// parse becomes "none".
std::string text(const std::optional<std::variant<V4Range, V6Range>>& r) {
  if (!r) return "none";
  if (const auto* v4 = std::get_if<V4Range>(&*r)) {
    return boost::asio::ip::address_v4(v4->start).to_string() + "-" +
           boost::asio::ip::address_v4(v4->end).to_string();
  }
  const auto& v6 = std::get<V6Range>(*r);
  auto addr = [](U128 v) {
    boost::asio::ip::address_v6::bytes_type b;
    // Most significant byte first, as the address class expects: i = 0 shifts by 56 and i = 7 by
    // 0.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v.hi >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(v.lo >> (56 - 8 * i));
    return boost::asio::ip::address_v6(b).to_string();
  };
  return addr(v6.start) + "-" + addr(v6.end);
}

TEST(DirectNet, ParsesAddressAndPrefix) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0-10.255.255.255"},
      {" 192.168.1.0/24\t", "192.168.1.0-192.168.1.255"},
      {"1.2.3.4/32", "1.2.3.4-1.2.3.4"},
      {"0.0.0.0/0", "0.0.0.0-255.255.255.255"},
      {"10.0.0.0/+8", "10.0.0.0-10.255.255.255"},
      {"10.0.0.0/08", "10.0.0.0-10.255.255.255"},
      {"::/0", "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2a00:1:2:3::1/48", "2a00:1:2::-2a00:1:2:ffff:ffff:ffff:ffff:ffff"},
      {"2a00::/72", "2a00::-2a00::ff:ffff:ffff:ffff"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0-::ffff:10.255.255.255"},
      {"10.0.0.0", "none"},
      {"10.0.0.0/33", "none"},
      {"::/129", "none"},
      {"10.0.0.0/-1", "none"},
      {"10.0.0.0/++8", "none"},
      {"10.0.0.0 /8", "none"},
      {"10.0.0.0/ 8", "none"},
      {"10.0.0.0/8 x", "none"},
      {"10.0.0.0/4294967296", "none"},
      {"10.0.0/8", "none"},
      {"010.0.0.0/8", "none"},
      {"[::1]/128", "none"},
      {"fe80::1%eth0/64", "none"},
      {"/8", "none"},
      {"example.com/8", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(parse_direct_net(c.input)), c.expected) << c.input;
}

TEST(DirectNet, MergesOverlapsButKeepsTouchingRanges) {
  auto rules = rules_with({"10.1.0.0/16", "10.0.0.0/8", "10.0.0.0/9", "10.128.0.0/9",
                           "192.168.0.0/24", "192.168.0.128/25", "2a00::/16", "2a00:5::/32"});
  // /8 swallows the /16 and both /9s; the /25 lies inside the /24.
  EXPECT_EQ(rules->v4_ranges,
            (std::vector<V4Range>{{0x0A000000, 0x0AFFFFFF}, {0xC0A80000, 0xC0A800FF}}));
  // 2a00:5::/32 lies inside 2a00::/16, so one range is left.
  EXPECT_EQ(rules->v6_ranges.size(), 1u);

  // Two /9s alone only touch: they stay two ranges that together cover the /8.
  auto halves = rules_with({"10.128.0.0/9", "10.0.0.0/9"});
  EXPECT_EQ(halves->v4_ranges,
            (std::vector<V4Range>{{0x0A000000, 0x0A7FFFFF}, {0x0A800000, 0x0AFFFFFF}}));
  // The last address of one half and the first of the next: no gap opens at the seam.
  EXPECT_TRUE(is_direct_address(*halves, make_address("10.127.255.255"), t0));
  EXPECT_TRUE(is_direct_address(*halves, make_address("10.128.0.0"), t0));
}

TEST(DirectRules, AddressLookup) {
  // An entry that does not parse is skipped and the rest still take effect.
  auto rules = rules_with({"10.0.0.0/8", "172.16.0.0/12", "2a00:1::/32", "bogus"});
  struct Case {
    const char* address;
    bool expected;
  };
  const Case cases[] = {
      {"10.0.0.0", true},         {"10.255.255.255", true},
      {"9.255.255.255", false},   {"11.0.0.0", false},
      {"172.31.1.1", true},       {"172.32.0.0", false},
      {"0.0.0.0", false},         {"255.255.255.255", false},
      {"::ffff:10.1.2.3", true},  // IPv4-mapped form is looked up as IPv4
      {"::ffff:11.1.2.3", false}, {"::10.1.2.3", false},
      {"2a00:1::1", true},        {"2a00:1:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2a00:2::", false},        {"::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_direct_address(*rules, make_address(c.address), t0), c.expected) << c.address;
  }
  auto everything = rules_with({"0.0.0.0/0", "::/0"});
  EXPECT_TRUE(is_direct_address(*everything, make_address("8.8.8.8"), t0));
  EXPECT_TRUE(is_direct_address(*everything, make_address("2001:db8::1"), t0));
  // With no networks no address is direct.
  auto nothing = rules_with({});
  EXPECT_FALSE(is_direct_address(*nothing, make_address("8.8.8.8"), t0));
}

TEST(DirectRules, LearnedTunnelAddressOverridesNetworkUntilItExpires) {
  auto rules = rules_with({"10.0.0.0/8"});
  const auto inside = make_address("10.1.2.3");
  const auto mapped = make_address("::ffff:10.1.2.3");
  const std::pair<IpAddress, Instant> entry{inside, t0 + 10s};
  // The pointer and the 1 form a view of a single entry. The last argument is the size above which
  // an insertion sweeps out expired entries.
  rules->learned_tunnel.insert({&entry, 1}, t0, 4096);

  EXPECT_FALSE(is_direct_address(*rules, inside, t0));
  EXPECT_FALSE(is_direct_address(*rules, inside, t0 + 10s - 1ns));
  // The mapped form is a different key in the map, so it stays direct.
  EXPECT_TRUE(is_direct_address(*rules, mapped, t0));
  // At the expiry instant the entry is dead: direct again, and the entry is gone.
  EXPECT_TRUE(is_direct_address(*rules, inside, t0 + 10s));
  // The lookup itself removed the dead entry; no insertion took place in between.
  EXPECT_EQ(rules->learned_tunnel.size(), 0u);
}

TEST(AddressExpiryMap, LiveDeadReplaceAndPrune) {
  AddressExpiryMap map;
  const auto a = make_address("192.0.2.1");
  const auto b = make_address("2001:db8::1");
  const auto a_as_v6 = make_address("::ffff:192.0.2.1");
  std::vector<std::pair<IpAddress, Instant>> entries = {{a, t0 + 5s}, {b, t0 + 60s}};
  map.insert(entries, t0, 4096);
  EXPECT_TRUE(map_has_live(map, a, t0));
  EXPECT_FALSE(map_has_live(map, a_as_v6, t0));  // family is part of the key
  EXPECT_FALSE(map_has_live(map, make_address("192.0.2.2"), t0));

  // A later insertion replaces the expiry, even with a shorter one.
  const std::pair<IpAddress, Instant> shorter{b, t0 + 1s};
  map.insert({&shorter, 1}, t0, 4096);
  // The last insertion counts, not the longest expiry; otherwise b would keep 60 s and survive the
  // sweep below.
  EXPECT_EQ(map.expiry_of(b), t0 + 1s);

  // Pruning only happens above the threshold, and keeps live entries.
  map.insert({}, t0 + 2s, 1);  // 2 entries > 1: b (expired at t0+1s) goes
  EXPECT_EQ(map.size(), 1u);
  // This entry lives until t0 + 5 s, so the sweep at t0 + 2 s leaves it.
  EXPECT_TRUE(map.expiry_of(a).has_value());
  map.insert({}, t0 + 10s, 1);  // 1 entry, not above the threshold: nothing swept
  // The entry has been dead since t0 + 5 s but remains until a lookup or a sweep meets it, so
  // size() can count dead entries.
  EXPECT_EQ(map.size(), 1u);
  // The lookup finds the entry dead at its expiry instant and erases it.
  EXPECT_FALSE(map_has_live(map, a, t0 + 5s));
  EXPECT_EQ(map.size(), 0u);
}

TEST(DirectRules, SitesAreNormalisedSortedAndUnique) {
  auto rules = build_direct_rules(
      std::vector<std::string>{"https://www.Zeta.example/", "alpha.example", "ALPHA.example.",
                               "not a site", "localhost", "beta.example:443"},
      {});
  EXPECT_EQ(rules->sites,
            (std::vector<std::string>{"alpha.example", "beta.example", "zeta.example"}));
  // The name asked for is normalised like the stored ones, otherwise this spelling would not
  // match.
  EXPECT_TRUE(is_direct_site(*rules, "WWW.Alpha.Example."));
  EXPECT_FALSE(is_direct_site(*rules, "gamma.example"));
  EXPECT_FALSE(is_direct_site(*build_direct_rules({}, {}), "alpha.example"));
}

TEST(DirectRules, TunnelOnlySuffixes) {
  EXPECT_TRUE(is_tunnel_only_site("youtube.com"));
  // A subdomain matches through its parent, whatever the case and in spite of the final dot.
  EXPECT_TRUE(is_tunnel_only_site("RR3---SN-ABC.GoogleVideo.com."));
  EXPECT_TRUE(is_tunnel_only_site("web.t.me"));
  // The suffix must begin at a dot, so a longer name that merely ends in the same letters does not
  // match.
  EXPECT_FALSE(is_tunnel_only_site("notyoutube.com"));
  EXPECT_FALSE(is_tunnel_only_site("sberbank.ru"));
}

}  // namespace
}  // namespace zq::core
