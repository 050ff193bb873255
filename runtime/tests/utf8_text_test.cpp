#include "runtime/utf8_text.hpp"

#include <gtest/gtest.h>

#include "runtime/bytes.hpp"

namespace zq::rt {
namespace {

TEST(Utf8Text, LossyDecodingReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xD0\xBF\xD1\x80", "\xD0\xBF\xD1\x80"},  // valid Cyrillic
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},                   // never a lead byte
      {"\xE2\x82", "\uFFFD"},  // truncated 3-byte form: one U+FFFD
      {"\xE2\x82"
       "A",
       "\uFFFD"
       "A"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(as_bytes(c.input)), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Utf8Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n\u00a0x y\u2003\u3000"), "x y");
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");      // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_space("x\xE2\x80"), "x\xE2\x80");  // broken tail left alone
  EXPECT_EQ(trim_unicode_space("  "), "");
}

}  // namespace
}  // namespace zq::rt
