// orlune-install-update <package> <sha256>: run as root by pkexec. Installs a root-owned copy of
// the package, and only when the copy is the package the application verified.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/update/privileged_install.hpp"

int main(int argc, char** argv) {
  const auto error = [](std::string_view text) {
    std::fprintf(stderr, "orlune-install-update: %.*s\n", static_cast<int>(text.size()),
                 text.data());
  };
  if (::geteuid() != 0) {
    error("must run as root (through pkexec)");
    return 1;
  }
  zq::app::PrivilegedInstall how;
  // pkexec names the user who asked; without it (run by root directly) root's rights apply.
  if (const char* uid = std::getenv("PKEXEC_UID"); uid && *uid) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid, &end, 10);
    if (*end != '\0') {
      error("PKEXEC_UID is not a number");
      return 1;
    }
    how.caller = static_cast<uid_t>(value);
  }
  return zq::app::run_privileged_install(std::vector<std::string>(argv + 1, argv + argc), how,
                                         error);
}
