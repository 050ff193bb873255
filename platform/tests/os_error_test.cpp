/*
 * Runs win32_check over a table of errno values: 0 and EEXIST of either sign pass, the others
 * become an error made of context, system message and code without its sign, so -EPERM ends in
 * "(os error 1)".
 */
#include "platform/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace zq::platform {
namespace {

TEST(Win32Check, SuccessAndAlreadyExistsPassOthersCarryContextAndCode) {
  struct Case {
    int code;
    const char* context;
    const char* text;  // empty: success
  } cases[] = {
      {0, "route", ""},
      {EEXIST, "address", ""},
      {-EEXIST, "route", ""},  // netlink reports negative values
      {ENODEV, "route", "route: No such device (os error 19)"},
      {-EPERM, "bypass route", "bypass route: Operation not permitted (os error 1)"},
      {EINVAL, "interface metric", "interface metric: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto status = win32_check(c.code, c.context);
    if (*c.text == '\0') {
      EXPECT_TRUE(status) << c.code;
    } else {
      // Leaves the test on an unexpected success, since there would be no error to read below.
      ASSERT_FALSE(status) << c.code;
      EXPECT_EQ(status.error().kind(), ErrorKind::Other);
      EXPECT_EQ(status.error().text(), c.text);
    }
  }
}

}  // namespace
}  // namespace zq::platform
