#pragma once
// The privileged half of an update. The application verifies the package's signature as the user
// and writes it into the user's own folder; root's installer reads it later, when the user has
// answered the privilege prompt. Anything running as the user could swap the file in between, so
// the privileged side never installs the user's file: it copies it into a folder that only root
// can change, hashing the bytes as it copies, and installs that copy only when its SHA-256 is the
// one the application verified.
//
// The helper program (app/update/bin) runs this as
//   pkexec <helper> <package> <sha256 of the verified package, 64 hex digits>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::app {

inline constexpr std::string_view PACKAGE_CHANGED = "package changed after verification";

struct PrivilegedInstall {
  // Where the root-owned copy goes, in a new folder of its own.
  std::filesystem::path staging_root = "/tmp";
  // The user who asked (pkexec's PKEXEC_UID): the package is opened with that user's rights, so
  // the helper cannot be made to read a file the user could not read.
  std::optional<uid_t> caller;
  // The installer; the copy's path is appended.
  std::vector<std::string> install_command = {"/usr/bin/apt-get", "install", "--yes",
                                              "--reinstall"};
  // Runs a program to its end and gives its exit status (start_and_wait by default).
  std::function<int(const std::vector<std::string>&)> run;
};

// Copies `package` (a regular file, not through a link) into a new folder under `staging_root`
// and checks the copy's SHA-256 against `sha256_hex`; the copy's path. Fails with PACKAGE_CHANGED
// (kind invalid data) when the digests differ, and leaves nothing behind on any failure.
Result<std::filesystem::path> stage_verified_package(const std::filesystem::path& package,
                                                     std::string_view sha256_hex,
                                                     const std::filesystem::path& staging_root,
                                                     std::optional<uid_t> caller);

// The helper's run for its two arguments: stage, install the copy, remove the copy. The exit
// status: the installer's, or 1 with `error` told why when nothing was installed.
int run_privileged_install(const std::vector<std::string>& args, const PrivilegedInstall& how,
                           const std::function<void(std::string_view)>& error);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(ByteView data);

// Runs argv[0] (an absolute path) with its arguments, without a shell, and waits; the exit status,
// or 127 when it could not start.
int start_and_wait(const std::vector<std::string>& argv);

}  // namespace zq::app
