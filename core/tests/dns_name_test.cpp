#include "core/dns_name.hpp"

#include <gtest/gtest.h>

namespace zq::core {
namespace {

Bytes with_header(Bytes body) {
  Bytes m(12, 0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST(DnsReadName, PlainAndCompressedNames) {
  // 12: "www.Example.COM" ; 29: "api" + pointer to 16 ("example.com")
  Bytes m = with_header({3, 'w', 'w', 'w', 7, 'E', 'x', 'a', 'm', 'p',  'l', 'e',
                         3, 'C', 'O', 'M', 0, 3,   'a', 'p', 'i', 0xC0, 16,  0xFF});
  auto plain = dns_read_name(m, 12);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "www.example.com");
  EXPECT_EQ(plain->end, 29u);
  auto compressed = dns_read_name(m, 29);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->name, "api.example.com");
  EXPECT_EQ(compressed->end, 35u);  // just after the first pointer, not after the target
  auto root = dns_read_name(m, 28);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(root->end, 29u);
}

TEST(DnsReadName, LabelsAreDecodedLossilyAndLowerCased) {
  Bytes m = with_header({4, 'A', 0xFF, 0xD0, 0xAF, 0});  // 'A', bad byte, Cyrillic capital Ya
  auto name = dns_read_name(m, 12);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "a\uFFFD\u042F");  // only ASCII letters are lower-cased
}

TEST(DnsReadName, OutOfBoundsGivesNothing) {
  struct Case {
    const char* what;
    Bytes message;
    std::size_t offset;
  };
  const Case cases[] = {
      {"offset past the end", with_header({0}), 13},
      {"label past the end", with_header({5, 'a', 'b'}), 12},
      {"no terminating zero", with_header({2, 'a', 'b'}), 12},
      {"pointer cut short", with_header({1, 'a', 0xC0}), 12},
      {"pointer past the end", with_header({0xC0, 0x40}), 12},
      {"long label length read as a label", with_header({0x80, 'a'}), 12},
  };
  for (const auto& c : cases) EXPECT_FALSE(dns_read_name(c.message, c.offset)) << c.what;
}

TEST(DnsReadName, PointerLoopsEndAfterTheStepBound) {
  // A pointer to itself: 64 steps, no label read, end just after the pointer.
  auto self = dns_read_name(with_header({0xC0, 12}), 12);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, "");
  EXPECT_EQ(self->end, 14u);

  // A label followed by a pointer back to it: 32 labels in 64 steps.
  auto loop = dns_read_name(with_header({1, 'x', 0xC0, 12}), 12);
  ASSERT_TRUE(loop);
  std::string expected = "x";
  for (int i = 1; i < 32; ++i) expected += ".x";
  EXPECT_EQ(loop->name, expected);
  EXPECT_EQ(loop->end, 16u);
}

}  // namespace
}  // namespace zq::core
