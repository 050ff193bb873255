/*
 * Tests parse_semver and the ordering of its results, which decides whether a release counts as
 * newer than the running version.
 */
#include "app/update/semver.hpp"

#include <gtest/gtest.h>

namespace zq::app {
namespace {

TEST(SemVer, PrecedenceFollowsTheRules) {
  // Each version ranks below the next (semver.org section 11's own example, plus numbers).
  const char* ordered[] = {"0.1.6",      "0.1.7-alpha",  "0.1.7-alpha.1", "0.1.7-alpha.beta",
                           "0.1.7-beta", "0.1.7-beta.2", "0.1.7-beta.11", "0.1.7-rc.1",
                           "0.1.7",      "0.1.10",       "0.2.0",         "1.0.0",
                           "10.0.0"};
  // Comparing neighbours is enough, as the order is transitive. The pair beta.2 and beta.11 would
  // fail if numbers were compared as text.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = parse_semver(ordered[i]);
    const auto b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
  }
  // Build metadata never counts.
  EXPECT_EQ(*parse_semver("0.1.7+build.5"), *parse_semver("0.1.7"));
}

TEST(SemVer, MalformedTextsAreRefused) {
  // Among these are leading zeros, empty identifiers, and a major number of twenty digits, which
  // is more than 64 bits can hold.
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  }
  const auto v = parse_semver("1.2.3-rc.1+sha.abc");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "sha.abc");
}

}  // namespace
}  // namespace zq::app
