/*
 * Copies a package into a fresh staging folder, checks the copy's SHA-256 and runs the install
 * command on that copy. run_privileged_install drives it: stage_verified_package opens the source
 * with the caller's rights, copies and hashes it in one pass and returns the path only when the
 * digest matches. The installer is then started and waited for, and the folder is removed
 * afterwards. The copy, not the original path, is what the command receives, so later changes to
 * the original do not matter.
 */
#include "app/update/privileged_install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "proto/encoding.hpp"

extern char** environ;

namespace zq::app {
namespace {

// A package is never bigger than this (the downloader's own limit).
constexpr off_t MAX_PACKAGE_BYTES = off_t{1} << 30;

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Opens the package with the caller's file-system rights (only root may switch them).
int open_as_caller(const std::filesystem::path& package, std::optional<uid_t> caller) {
  const bool switch_user = caller && ::geteuid() == 0;
  // setfsuid returns the previous id, which is put back right after the open so that the staging
  // work runs with the original rights.
  const uid_t before = switch_user ? static_cast<uid_t>(::setfsuid(*caller)) : 0;
  // No link is followed, and a FIFO cannot hold the open.
  const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Saved because switching back may overwrite errno, which stage_verified_package reads when the
  // open fails.
  const int error = errno;
  if (switch_user) ::setfsuid(before);
  errno = error;
  return fd;
}

// Removes the staging folder unless released.
struct StagingFolder {
  std::filesystem::path path;
  bool keep = false;
  // Uses the error_code form of remove_all, so a failed removal is not thrown out of a destructor.
  ~StagingFolder() {
    if (keep || path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Copies the package into the staging copy and gives the SHA-256 of what was written: what is
// hashed is exactly what gets installed.
Result<Bytes> copy_hashed(int source, int target) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    return other_error("sha-256 unavailable");
  std::array<std::uint8_t, 64 * 1024> buffer{};
  off_t total = 0;
  for (;;) {
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::os_error(errno);
    if (n == 0) break;
    total += n;
    // Counted while reading, because the file may grow after its size was looked up. The check
    // comes before the write, so the copy never exceeds the limit.
    if (total > MAX_PACKAGE_BYTES) return invalid_input("the package is too large");
    EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(n));
    const std::string_view chunk(reinterpret_cast<const char*>(buffer.data()),
                                 static_cast<std::size_t>(n));
    if (const int error = platform::write_all(target, chunk); error != 0)
      return platform::os_error(error);
  }
  Bytes digest(32);
  unsigned int size = 0;
  EVP_DigestFinal_ex(sha.get(), digest.data(), &size);
  digest.resize(size);
  return digest;
}

}  // namespace

std::string sha256_hex(ByteView data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return proto::hex_encode(ByteView(digest.data(), n));
}

Result<std::filesystem::path> stage_verified_package(const std::filesystem::path& package,
                                                     std::string_view expected_hex,
                                                     const std::filesystem::path& staging_root,
                                                     std::optional<uid_t> caller) {
  // 64 hex digits decode to 32 bytes. A malformed digest is refused before any file is opened or
  // created.
  const auto expected = proto::hex_decode(expected_hex);
  if (!expected || expected->size() != 32)
    return invalid_input("the package digest is not a SHA-256 in hex");

  Fd source(open_as_caller(package, caller));
  if (source.fd < 0) return platform::os_error(errno);
  struct stat st {};
  // Asks the open descriptor rather than the path, so the answers concern the very file that is
  // copied.
  if (::fstat(source.fd, &st) != 0) return platform::os_error(errno);
  if (!S_ISREG(st.st_mode)) return invalid_input("the package is not a regular file");
  if (st.st_size > MAX_PACKAGE_BYTES) return invalid_input("the package is too large");
  ::fcntl(source.fd, F_SETFL, O_RDONLY);

  std::string pattern = (staging_root / "orlune-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return other_error("failed to create temporary directory");
  // From here on an early return deletes the folder with whatever was copied so far.
  StagingFolder folder{pattern};
  const std::filesystem::path copy = folder.path / "orlune-update.deb";
  Fd target(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (target.fd < 0) return platform::os_error(errno);

  auto digest = copy_hashed(source.fd, target.fd);
  if (!digest) return digest.error();
  // Compared only after the whole copy is written, so the digest describes the staged bytes and
  // not an earlier state of the source.
  if (*digest != *expected) return invalid_data(std::string(PACKAGE_CHANGED));
  if (::fsync(target.fd) != 0) return platform::os_error(errno);
  // The installer's download sandbox reads as another user; nobody but root can write here.
  ::chmod(folder.path.c_str(), 0755);
  // Hands the folder over to the caller, who must remove it.
  folder.keep = true;
  return copy;
}

// Returns 1 for wrong arguments or failed staging, after reporting the reason through error;
// otherwise the installer's own status is passed on.
int run_privileged_install(const std::vector<std::string>& args, const PrivilegedInstall& how,
                           const std::function<void(std::string_view)>& error) {
  if (args.size() != 2) {
    error("usage: orlune-install-update <package> <sha256>");
    return 1;
  }
  auto copy = stage_verified_package(args[0], args[1], how.staging_root, how.caller);
  if (!copy) {
    error(copy.error().text());
    return 1;
  }
  // Takes over the released folder. It is destroyed after the return value is computed, so the
  // package stays in place while start_and_wait waits for the installer.
  StagingFolder folder{copy->parent_path()};
  std::vector<std::string> argv = how.install_command;
  argv.push_back(copy->string());
  return (how.run ? how.run : start_and_wait)(argv);
}

// Blocks until the child ends. An exit code of 3 gives 3 and an end by signal 9 gives 137; 127
// stands for an empty command, a failed start or a failed wait.
int start_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return 127;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Unlike posix_spawnp this does not search PATH, so the first argument must be the program's
  // path.
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 127;
  int status = 0;
  // An interrupted wait is repeated; giving up here would let the folder be removed under a
  // running installer.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zq::app
