/*
 * Replaces private files through a temporary sibling and a rename, and reads them back whole. A
 * write makes the folder first, and each failing step after the temporary is opened removes it,
 * leaving the old file as it was.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/random.hpp"

namespace zq::platform {
namespace {

Status make_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno == EEXIST) return {};
  if (errno != ENOENT) return os_error(errno);
  std::error_code ec;
  // Missing parents get the default mode; just the last folder is made with 0700, and one that
  // exists keeps its mode.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return os_error(ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

}  // namespace

Status write_private_file(const std::filesystem::path& file, ByteView content) {
  if (auto made = make_private_folder(file.parent_path()); !made) return made;
  // Staying in the same folder keeps the rename within one filesystem. A random value of 255 turns
  // "a" into "a.00000000000000ff.tmp".
  const std::filesystem::path temporary =
      file.string() + fmt::format(".{:016x}.tmp", rt::random_u64());
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return os_error(errno);
  // The code comes in as an argument, so errno is read before unlink can change it.
  auto fail = [&](int code) {
    ::unlink(temporary.c_str());
    return os_error(code);
  };
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (const int code = platform::write_all(fd.get(), text); code != 0) return fail(code);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
  return {};
}

bool open_to_others(const std::filesystem::path& file) {
  struct stat info {};
  // Mode 0640 leaves 0040 under the masks and gives true; 0600 leaves 0 and gives false.
  return ::stat(file.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

std::optional<Bytes> read_whole_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace zq::platform
