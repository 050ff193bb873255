/*
 * Checks form encoding and decoding in both directions, and the splitting of a query-style string
 * into a map of decoded keys and values.
 */
#include "proto/form.hpp"

#include <gtest/gtest.h>

namespace zq::proto {
namespace {

TEST(Form, EncodesAndDecodes) {
  struct Case {
    std::string_view plain, encoded;
  };
  for (const Case& c : {Case{"aZ09*-._", "aZ09*-._"}, Case{"a b", "a+b"},
                        Case{"a+b=c&d", "a%2Bb%3Dc%26d"}, Case{"\xff\x01/", "%FF%01%2F"},
                        Case{"a b~*-._/:\xc3\xa9", "a+b%7E*-._%2F%3A%C3%A9"}, Case{"", ""}}) {
    EXPECT_EQ(form_encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(form_decode(c.encoded), c.plain) << c.encoded;
  }
  // Lower-case digits decode too; a "%" without two hex digits stays as it is.
  EXPECT_EQ(form_decode("%ff%2f"), "\xff/");
  EXPECT_EQ(form_decode("100%"), "100%");
  EXPECT_EQ(form_decode("%4"), "%4");
  EXPECT_EQ(form_decode("%zz%41"), "%zzA");
}

TEST(Form, SplitsPairs) {
  // Empty pieces between separators are dropped, `b` without `=` gets an empty value, `=v` keeps
  // its empty key, and the later `a=2` replaces `a=1`.
  const auto pairs = form_pairs("&a=1&&b&c=x%3Dy&a=2&=v");
  const std::map<std::string, std::string> expected{{"a", "2"}, {"b", ""}, {"c", "x=y"}, {"", "v"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(form_pairs("").empty());

  // The supplied function is applied to the key and to the value alike.
  const auto marked =
      form_pairs("k=v", [](std::string_view text) { return std::string(text) + "!"; });
  EXPECT_EQ(marked, (std::map<std::string, std::string>{{"k!", "v!"}}));
}

}  // namespace
}  // namespace zq::proto
