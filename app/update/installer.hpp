#pragma once
// Handing a verified Debian package to the system's package manager. The package is written into
// a new private folder and handed, with the SHA-256 of the verified bytes, to the privileged helper
// through `pkexec`, so the system's privilege prompt asks the user; the helper installs a
// root-owned copy only when it is those bytes (privileged_install.hpp), and apt resolves the
// package's dependencies. The application waits for the installer without holding a thread and
// learns how it ended: installed, refused at the prompt, or failed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

// Runs argv[0] (looked up in PATH) with the arguments, in a session of its own and without a
// shell, and waits for its end on the caller's executor; the exit status (128 + the signal when a
// signal ended it). Fails with "{} (os error {})" when the program cannot be started.
boost::asio::awaitable<Result<int>> run_installer(std::vector<std::string> argv);

// pkexec's exit statuses for a prompt that was dismissed or refused (126) and for a user who could
// not be authorised (127): nothing was run as root.
inline constexpr int PKEXEC_DISMISSED = 126;
inline constexpr int PKEXEC_NOT_AUTHORISED = 127;

// What an installer's exit status means for the user: success, or the reason nothing was installed.
inline constexpr std::string_view INSTALL_NOT_PERMITTED =
    "the update was not installed: permission was not given";
Status installer_outcome(int exit_status);

}  // namespace zq::app
