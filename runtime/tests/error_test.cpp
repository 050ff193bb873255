/*
 * Checks that a result holds either a value or an error and converts to bool accordingly. An error
 * formats as its text, and with_prefix extends that text while the kind stays the same.
 */
#include "runtime/error.hpp"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(Result, CarriesValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  Result<int> bad = invalid_data("truncated frame");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(bad.error().text(), "truncated frame");
  EXPECT_EQ(fmt::format("reader: {}", bad.error()), "reader: truncated frame");

  Status done;
  EXPECT_TRUE(done);
  Status failed = invalid_input("missing server_pub").with_prefix("profile: ");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "profile: missing server_pub");
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace zq
