/*
 * Replaces a file in one step, so a reader finds the old content or the new, not a mix, and reads
 * files back whole. New content goes to a randomly named temporary beside the target, is flushed,
 * and is then renamed over it. When a step fails before that, the target keeps its old content.
 */
#include "windows/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "runtime/random.hpp"
#include "windows/os_error.hpp"

namespace zq::win {
namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status make_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno == EEXIST) return {};
  if (errno != ENOENT) return os_error(errno);
  std::error_code ec;
  // Missing parents get default permissions; only the last folder is made with 0700.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return os_error(ec);
  // EEXIST is fine here too: another process may have made the folder in between.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

}  // namespace

Status write_private_file(const std::filesystem::path& file, ByteView content) {
  if (auto made = make_private_folder(file.parent_path()); !made) return made;
  const std::filesystem::path temporary =
      file.string() + fmt::format(".{:016x}.tmp", rt::random_u64());
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return os_error(errno);
  // The code arrives by value, so unlink cannot overwrite the errno being reported.
  auto fail = [&](int code) {
    ::unlink(temporary.c_str());
    return os_error(code);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name does not come to stand for content still waiting
  // to reach the disk.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Released first, or ~Fd would close the same number again, perhaps by then another thread's
  // file.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
  return {};
}

std::optional<Bytes> read_whole_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace zq::win
