#include "proto/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zq::proto {
namespace {

using namespace std::literals;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Hex, EncodesLowerCaseAndDecodesBack) {
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  const std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  EXPECT_EQ(hex_decode(text), all);
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Hex, AcceptsEitherCase) {
  EXPECT_EQ(hex_decode("DEADbeef"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(hex_decode("aB"), Bytes{0xab});
}

TEST(Hex, RejectsMalformedText) {
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "a", "abc", "0g", "g0", " 0", "0 ", "+1", "-1", "0x00", "ab\n", "\0\0"sv, "\xc3\xa9"}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << "input: " << bad;
  }
}

struct Base64Case {
  std::string_view data;
  std::string_view standard;
  std::string_view url;
};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific letters.
const Base64Case BASE64_CASES[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {"\0\0"sv, "AAA=", "AAA"},
};

TEST(Base64, EncodesAndDecodesBothAlphabets) {
  for (const auto& c : BASE64_CASES) {
    const Bytes data = bytes_of(c.data);
    EXPECT_EQ(base64_encode(data), c.standard);
    EXPECT_EQ(base64_decode(c.standard), data) << c.standard;
    EXPECT_EQ(base64url_encode(data), c.url);
    EXPECT_EQ(base64url_decode(c.url), data) << c.url;
  }
}

TEST(Base64, StandardRejectsEverythingButTheCanonicalForm) {
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "Zg",         // padding missing
           "Zg=",        // padding short
           "Zg===",      // padding too long
           "Zm9v====",   // a whole group of padding
           "Zh==",       // unused low bits set (canonical: Zg==)
           "Zm9=",       // unused low bits set (canonical: Zm8=)
           "Zg==Zg==",   // padding inside the text
           "Z=g=",       // padding in the middle of a group
           "Zm9v\n",     // line break
           "Zm9v Yg==",  // blank
           " Zm9v",      // leading blank
           "-_-_",       // URL-safe letters
           "Zm9\x80",    // byte outside ASCII
           "=",
           "====",
       }) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << "input: " << bad;
  }
}

TEST(Base64, UrlRejectsEverythingButTheCanonicalForm) {
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "Zg==",  // padding is not part of this form
           "Zm8=",
           "Z",  // a lone character cannot hold a byte
           "Zm9vY",
           "Zh",    // unused low bits set
           "Zm9",   // unused low bits set (canonical: Zm8)
           "+/+/",  // standard-alphabet letters
           "Zm 9v",
           "Zm9v\r\n",
       }) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << "input: " << bad;
  }
}

TEST(Base64, LongInputRoundTripsAtEveryLength) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data) << n;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  for (std::string_view good : std::initializer_list<std::string_view>{
           "", "plain", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac", "\xef\xbf\xbf", "\xf0\x9f\x98\x80",
           "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"}) {
    EXPECT_TRUE(is_utf8(good)) << good;
  }
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "\x80",              // lone continuation
           "\xc3",              // truncated
           "\xc0\xaf",          // overlong '/'
           "\xc1\xbf",          // overlong
           "\xe0\x80\xaf",      // overlong three-byte
           "\xed\xa0\x80",      // surrogate U+D800
           "\xf0\x80\x80\xaf",  // overlong four-byte
           "\xf4\x90\x80\x80",  // above U+10FFFF
           "\xf5\x80\x80\x80", "\xff",
           "\xe2\x82",      // truncated at the end
           "\xe2\x28\xa1",  // bad continuation
       }) {
    EXPECT_FALSE(is_utf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace zq::proto
