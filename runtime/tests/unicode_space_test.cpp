#include "runtime/unicode_space.hpp"

#include <gtest/gtest.h>

namespace zq::rt {
namespace {

TEST(UnicodeSpace, TrimsAndSplitsAtEveryWhiteSpaceCharacter) {
  // NEL, NBSP, ogham mark, en quad, hair space, line and paragraph separators, narrow NBSP,
  // medium mathematical space, ideographic space, and the ASCII ones.
  const std::string spaces =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
      "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim_space(spaces + "a b" + spaces), "a b");
  EXPECT_EQ(trim_space_end(spaces + "a" + spaces), spaces + "a");
  EXPECT_EQ(trim_space(spaces), "");
  EXPECT_EQ(split_space(spaces + "a" + spaces + "bc" + spaces),
            (std::vector<std::string_view>{"a", "bc"}));

  // Not white space: zero-width space, the byte 0x85 alone, a cut-off NBSP, other letters.
  for (std::string text : {"\xE2\x80\x8B", "\x85", "\xA0", "\xC2", "\xC3\xA0"}) {
    EXPECT_EQ(trim_space(text), text);
    EXPECT_EQ(split_space(text).size(), 1u);
  }
}

}  // namespace
}  // namespace zq::rt
