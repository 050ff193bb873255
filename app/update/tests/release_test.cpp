/*
 * Tests how a release document becomes a package to download. platform_keys lists the names to
 * look for, parse_release_document reads the JSON, and select_package picks the entry for the
 * first key that matches. The tests also pin the exact error texts and the date format accepted
 * for pub_date.
 */
#include "app/update/release.hpp"

#include <gtest/gtest.h>

namespace zq::app {
namespace {

// Ordered from specific to general, linux-x86_64-deb before linux-x86_64, and shared by the tests
// below.
const std::vector<std::string> KEYS = platform_keys("linux", "x86_64", std::string_view("deb"));

TEST(Release, PlatformKeysPutTheInstallerKindFirst) {
  EXPECT_EQ(KEYS, (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(platform_keys("linux", "x86_64", std::nullopt),
            (std::vector<std::string>{"linux-x86_64"}));
}

TEST(Release, DocumentsAreReadWithTheirPackage) {
  // The first document has its url and signature at the top level. The second offers both platform
  // keys, and the one with the installer kind wins although it comes later in the text. The third
  // has just the general key, which is the fallback; its empty Windows entry does no harm because
  // nobody selects it, and a null note reads like a missing one.
  const struct {
    const char* body;
    const char* url;  // of the selected package
    const char* notes;
  } cases[] = {
      {R"({"version":"0.2.0","url":"https://u/p.deb","signature":"S"})", "https://u/p.deb",
       nullptr},
      {R"({"version":"0.2.0","notes":"fixes","pub_date":"2025-01-31T23:59:59Z",
           "platforms":{"linux-x86_64":{"url":"generic","signature":"S"},
                        "linux-x86_64-deb":{"url":"deb","signature":"S"}}})",
       "deb", "fixes"},
      {R"({"version":"0.2.0","notes":null,"pub_date":"2025-01-31T23:59:59.123+03:00",
           "platforms":{"linux-x86_64":{"url":"generic","signature":"S"},"windows-x86_64":{}}})",
       "generic", nullptr},
  };
  for (const auto& c : cases) {
    auto doc = parse_release_document(c.body);
    ASSERT_TRUE(doc) << c.body << ": " << doc.error().text();
    EXPECT_EQ(doc->version_text, "0.2.0");
    EXPECT_EQ(doc->notes, c.notes ? std::optional<std::string>(c.notes) : std::nullopt);
    auto package = select_package(*doc, KEYS);
    ASSERT_TRUE(package) << package.error().text();
    EXPECT_EQ(package->url, c.url);
    EXPECT_EQ(package->signature, "S");
  }
}

TEST(Release, FaultsCarryTheirTexts) {
  // A missing or malformed version gives the same text as a body that is no JSON object, while a
  // missing url, a missing signature and a bad pub_date each have their own. 2025-02-30 has the
  // right shape but names a day that does not exist.
  const struct {
    const char* body;
    std::string expected;
  } cases[] = {
      {"not json", std::string(RELEASE_NOT_FOUND)},
      {"[]", std::string(RELEASE_NOT_FOUND)},
      {R"({"notes":"x","url":"u","signature":"s"})", std::string(RELEASE_NOT_FOUND)},
      {R"({"version":"v0.2","url":"u","signature":"s"})", std::string(RELEASE_NOT_FOUND)},
      {R"({"version":2,"url":"u","signature":"s"})", std::string(RELEASE_NOT_FOUND)},
      {R"({"version":"0.2.0","signature":"s"})", std::string(URL_NOT_SET)},
      {R"({"version":"0.2.0","url":"u"})", std::string(SIGNATURE_NOT_SET)},
      {R"({"version":"0.2.0","pub_date":"2025-02-30T00:00:00Z","url":"u","signature":"s"})",
       "invalid value for `pub_date`: 2025-02-30T00:00:00Z is not an RFC 3339 date and time"},
      {R"({"version":"0.2.0","pub_date":7,"url":"u","signature":"s"})",
       "invalid value for `pub_date`: 7"},
  };
  for (const auto& c : cases) {
    auto doc = parse_release_document(c.body);
    ASSERT_FALSE(doc) << c.body;
    EXPECT_EQ(doc.error().text(), c.expected) << c.body;
  }

  // A document that serves other platforms still parses. The gap shows in select_package, whose
  // message names both the keys tried and the platforms on offer.
  auto doc = parse_release_document(
      R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(doc);
  auto missing = select_package(*doc, KEYS);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find(R"(["linux-x86_64-deb","linux-x86_64"])"),
            std::string::npos);
  EXPECT_NE(missing.error().text().find("darwin-aarch64"), std::string::npos);

  // Inside "platforms" a missing url is reported on selection, whereas at the top level, as in the
  // table above, parsing already fails.
  auto no_url = parse_release_document(
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})");
  EXPECT_EQ(select_package(*no_url, KEYS).error().text(), URL_NOT_SET);
}

TEST(Release, Rfc3339DateTimes) {
  // Covers a leap day in 2024, lower-case t and z, and second 60, which RFC 3339 allows for leap
  // seconds.
  for (const char* ok : {"1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00",
                         "2024-02-29t00:00:00z", "1990-12-31T23:59:60Z"}) {
    EXPECT_TRUE(is_rfc3339_date_time(ok)) << ok;
  }
  // In order: no leap day in 2023, a space for the T, hour 24, no offset, a point without digits,
  // an offset without its colon, month 13, and a date alone.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2025-01-31 23:59:59Z", "2025-01-31T24:00:00Z",
                          "2025-01-31T23:59:59", "2025-01-31T23:59:59.Z",
                          "2025-01-31T23:59:59+0300", "2025-13-01T00:00:00Z", "2025-01-31"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

}  // namespace
}  // namespace zq::app
