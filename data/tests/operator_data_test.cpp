/*
 * Checks the built-in site lists and address ranges for form, order and duplicates, then builds
 * real rules from the ranges and looks up known addresses. The range test walks the text line by
 * line and carries the previous range along, so each network is compared with the one before it.
 */
#include "data/operator_data.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/direct_rules.hpp"
#include "core/site_name.hpp"

namespace zq::data {
namespace {

using boost::asio::ip::make_address;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // On a last line without a line feed, end is npos and substr cuts the oversized length to what
    // is left. "a\nb" gives two lines, and "a\n" gives one with no empty line after it.
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

void expect_clean_domain_list(std::span<const std::string_view> list) {
  std::set<std::string_view> seen;
  for (auto site : list) {
    EXPECT_EQ(core::normalize_site(site), std::string(site)) << site;
    EXPECT_TRUE(seen.insert(site).second) << "duplicate " << site;
  }
}

TEST(OperatorData, SiteListsAreCanonicalHostNames) {
  expect_clean_domain_list(TUNNEL_ONLY_SITES);
  expect_clean_domain_list(BANK_DIRECT_SITES);
  for (auto site : BANK_DIRECT_SITES) EXPECT_TRUE(site.ends_with(".ru")) << site;
  // No bank may be swallowed by a tunnel-only suffix.
  for (auto site : BANK_DIRECT_SITES) EXPECT_FALSE(core::is_tunnel_only_site(site)) << site;
}

TEST(OperatorData, RussianRangesAreCanonicalNetworksInOrder) {
  ASSERT_TRUE(RU_ADDRESS_RANGES.starts_with("# "));
  ASSERT_TRUE(RU_ADDRESS_RANGES.ends_with("\n"));
  const auto lines = lines_of(RU_ADDRESS_RANGES);
  bool seen_v6 = false;
  std::optional<std::variant<core::V4Range, core::V6Range>> previous;
  std::vector<std::string> networks;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const auto range = core::parse_direct_net(line);
    ASSERT_TRUE(range) << "line " << i + 1 << ": " << line;
    // Host bits are zero: the written address is the range's start.
    const auto slash = line.find('/');
    const auto written = make_address(line.substr(0, slash));
    if (const auto* v4 = std::get_if<core::V4Range>(&*range)) {
      ASSERT_FALSE(seen_v6) << "IPv4 after IPv6 at line " << i + 1;
      EXPECT_EQ(written.to_v4().to_uint(), v4->start) << line;
      if (previous) {
        // previous must hold an IPv4 range here, because seen_v6 is still false. The strict
        // comparison rejects repeated and overlapping networks as well as wrong order.
        EXPECT_LT(std::get<core::V4Range>(*previous).end, v4->start) << line;
      }
    } else {
      const auto& v6 = std::get<core::V6Range>(*range);
      // The first IPv6 line may follow an IPv4 one, and std::get would throw on that previous
      // value, so comparing starts with the second.
      if (seen_v6) {
        EXPECT_LT(std::get<core::V6Range>(*previous).end, v6.start) << line;
      }
      seen_v6 = true;
    }
    previous = range;
    networks.push_back(line);
  }
  EXPECT_TRUE(seen_v6);

  // No sites are given, so the lookups below can match only through the networks.
  auto rules = core::build_direct_rules({}, networks);
  const core::Instant now{};
  EXPECT_TRUE(core::is_direct_address(*rules, make_address("77.88.8.8"), now));
  EXPECT_TRUE(core::is_direct_address(*rules, make_address("2a02:6b8::2:242"), now));
  EXPECT_FALSE(core::is_direct_address(*rules, make_address("8.8.8.8"), now));
  EXPECT_FALSE(core::is_direct_address(*rules, make_address("2001:4860:4860::8888"), now));
}

}  // namespace
}  // namespace zq::data
