/*
 * These tests pin how a site typed by a user becomes a plain host name, and how a name is matched
 * against a list of sites. Both are pure functions checked through tables of inputs and results,
 * with separate tests for the length limit, the user part and an empty list.
 */
#include "core/site_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zq::core {
namespace {

// An expected nullopt means the input is rejected, as opposed to being cleaned up.
struct SiteCase {
  std::string input;
  std::optional<std::string> expected;
};

TEST(NormalizeSite, TurnsWrittenSitesIntoHostNames) {
  const std::vector<SiteCase> cases = {
      {"example.com", "example.com"},
      {"  HTTPS://User:Pw@WWW.Example.COM:8443/path?q=1#frag \t", "example.com"},
      {"\u00a0\u3000example.com\u2028", "example.com"},  // Unicode white space
      {".example.com.", "example.com"},
      {"...example.com...", "example.com"},
      {"www.www.example.com", "www.example.com"},  // one "www." only
      {"WWW.example.com", "example.com"},
      {"example.com?x", "example.com"},
      {"example.com#x", "example.com"},
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3.4:80", "1.2.3.4"},
      {"my-site.example", "my-site.example"},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},  // IDNA maps case beyond ASCII
      {"Bücher.example", "xn--bcher-kva.example"},
      {"faß.de", "xn--fa-hia.de"},  // non-transitional: ß stays
      {"localhost", std::nullopt},
      {"*.example.com", std::nullopt},
      {"exa_mple.com", std::nullopt},
      {"[::1]", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"....", std::nullopt},
      {"a..b", std::nullopt},
      {std::string(64, 'a') + ".com", std::nullopt},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_site(c.input), c.expected) << "input: " << c.input;
  }
}

// Each label stays below the 63-byte limit, so only the total can cause the rejection: 4 * 62 + 3
// = 251, then ".e" gives 253 and ".ef" gives 254.
TEST(NormalizeSite, LengthLimitIs253Bytes) {
  // Four 62-byte labels and separators: 251 bytes; add labels to reach 253 and 254.
  std::string base = std::string(62, 'a') + "." + std::string(62, 'b') + "." +
                     std::string(62, 'c') + "." + std::string(62, 'd');
  ASSERT_EQ(base.size(), 251u);
  EXPECT_EQ(normalize_site(base + ".e"), base + ".e");    // 253
  EXPECT_EQ(normalize_site(base + ".ef"), std::nullopt);  // 254
}

TEST(NormalizeSite, KeepsOnlyWhatFollowsTheFirstAt) {
  EXPECT_EQ(normalize_site("ftp://a@b@example.com"), std::nullopt);  // "b@example.com" stays
  EXPECT_EQ(normalize_site("user@example.com"), "example.com");
}

// A longer name matches only if a dot stands before the listed one: "web.t.me" does, "at.me" does
// not. Letter case and trailing dots in the name are ignored.
TEST(NameInList, MatchesWholeLabelsOnly) {
  const std::vector<std::string> list = {"example.com", "t.me"};
  struct Case {
    const char* name;
    bool expected;
  };
  const Case cases[] = {
      {"example.com", true},
      {"EXAMPLE.COM", true},
      {"www.example.com.", true},
      {"a.b.example.com", true},
      {"example.com...", true},
      {"myexample.com", false},
      {"example.co", false},
      {"com", false},
      {"", false},
      {"t.me", true},
      {"web.t.me", true},
      {"at.me", false},
      {"example.com.evil", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_in_list(c.name, std::span<const std::string>(list)), c.expected) << c.name;
  }
  EXPECT_FALSE(name_in_list("example.com", std::span<const std::string>()));
}

}  // namespace
}  // namespace zq::core
