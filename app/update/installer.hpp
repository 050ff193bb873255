#pragma once
// Handing a verified Debian package to the system's package manager. The package is written into
// a new private folder and handed, with the SHA-256 of the verified bytes, to the privileged helper
// through `pkexec`, so the system's privilege prompt asks the user; the helper installs a
// root-owned copy only when it is those bytes (privileged_install.hpp), and apt resolves the
// package's dependencies. The installer outlives the application, which ends once it has started.

#include <filesystem>
#include <string>
#include <vector>

#include "app/update/package.hpp"
#include "runtime/error.hpp"

namespace zq::app {

// The command the package's path and its SHA-256 are appended to.
std::vector<std::string> default_install_command();

// Writes the installer into a new folder under `temp_root` that only the user can write into (apt,
// running as root or its sandbox user, must still be able to read it); returns the file's path.
// Fails with "failed to create temporary directory" when the folder cannot be made.
Result<std::filesystem::path> write_installer(const InstallerFile& installer,
                                              const std::filesystem::path& temp_root);

// Starts argv[0] (looked up in PATH) with the arguments, in a session of its own, without a shell
// and without waiting for it. Fails with "{} (os error {})" when the program cannot be started.
Status start_detached(const std::vector<std::string>& argv);

}  // namespace zq::app
