/*
 * Checks the system random source for length and for differing output, and the fast generator for
 * repeatable seeding, even spread and range limits.
 */
#include "runtime/random.hpp"

#include <array>
#include <set>

#include <gtest/gtest.h>

namespace zq::rt {
namespace {

TEST(Random, SystemSourceFillsEveryByte) {
  auto a = random_bytes(64);
  auto b = random_bytes(64);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(0));
  EXPECT_NE(random_u64(), random_u64());
}

TEST(Random, FastGeneratorIsSeededAndUnbiasedInRange) {
  FastRng a(7), b(7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.next(), b.next());
  std::array<int, 3> counts{};
  for (int i = 0; i < 30000; ++i) ++counts[a.below(3)];
  // 30000 draws over three values give 10000 each on average, with a standard deviation of about
  // 82, so a margin of 600 does not fail by chance.
  for (int c : counts) EXPECT_NEAR(c, 10000, 600);
  EXPECT_EQ(a.below(0), 0u);
  EXPECT_EQ(a.below(1), 0u);
  for (int i = 0; i < 1000; ++i) {
    double u = a.unit();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(thread_rng().next());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zq::rt
