#include "app/system_linux.hpp"

#include <gtest/gtest.h>

namespace zq::app {
namespace {

TEST(SystemLinux, OsVersionNamesTheSystemAndTheKernel) {
  struct Case {
    std::string_view os_release;
    std::string_view kernel;
    std::string_view expected;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
       "(bookworm)\"\n",
       "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"},
      // Without PRETTY_NAME: NAME and VERSION_ID; unquoted and single-quoted values.
      {"NAME=Fedora\nVERSION_ID='40'\n", "6.8.5", "Fedora 40, Linux 6.8.5"},
      // Escapes inside double quotes, and a key that only starts like the one looked for.
      {"PRETTY_NAME_X=no\nPRETTY_NAME=\"Say \\\"hi\\\" OS\"\n", "", "Say \"hi\" OS"},
      {"", "6.1.0", "Linux 6.1.0"},
      {"garbage without equals\n", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_version_text(c.os_release, c.kernel), c.expected) << c.os_release;
  }
}

}  // namespace
}  // namespace zq::app
