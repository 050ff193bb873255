#include "proto/mlkem_poly.hpp"

#include <gtest/gtest.h>

namespace zq::proto::mlkem {
namespace {

// One SHAKE128 block never holds 256 values below q, so every start size below four blocks takes
// the path that asks for a longer prefix of the stream; the result must not depend on it.
TEST(MlKemPoly, SampleNttDoesNotDependOnTheFirstSqueezeLength) {
  std::array<std::uint8_t, 32> rho{};
  for (int seed = 0; seed < 8; ++seed) {
    rho[0] = static_cast<std::uint8_t>(seed);
    rho[31] = static_cast<std::uint8_t>(seed * 7);
    Poly expected;
    sample_ntt(expected, rho, 1, 2);
    for (std::size_t blocks : {1u, 2u, 3u}) {
      Poly p;
      sample_ntt(p, rho, 1, 2, blocks);
      EXPECT_EQ(p.c, expected.c) << seed << " " << blocks;
    }
    for (std::int16_t c : expected.c) {
      EXPECT_GE(c, 0);
      EXPECT_LT(c, Q);
    }
  }
}

}  // namespace
}  // namespace zq::proto::mlkem
