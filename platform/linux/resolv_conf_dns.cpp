#include "platform/linux/resolv_conf_dns.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/linux/netns_guard.hpp"
#include "platform/os_error.hpp"
#include "runtime/log.hpp"

namespace zq::platform {
namespace {

constexpr std::string_view LOG_TARGET = "zq_platform::dns";
constexpr std::string_view NO_FILE_MARKER = "# orlune: there was no resolver file\n";
constexpr std::string_view OUR_HEADER =
    "# Written by orlune while the tunnel is up; the saved file returns on stop.\n";
constexpr std::string_view NAMESERVER = "nameserver ";

Error file_error(const std::filesystem::path& path, int code) {
  return other_error(fmt::format("dns: {}: {}", path.string(), os_error_text(code)));
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool is_marker(const std::filesystem::path& path) { return read_whole(path) == NO_FILE_MARKER; }

// True when `text` is a file as this back end writes it: our header line, then one nameserver
// line per server and nothing else. Anything else is another program's newer file.
bool is_ours(std::string_view text) {
  if (!text.starts_with(OUR_HEADER)) return false;
  text.remove_prefix(OUR_HEADER.size());
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(0, end);
    if (!line.starts_with(NAMESERVER)) return false;
    line.remove_prefix(NAMESERVER.size());
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(line, ec);
    if (ec) return false;
    text.remove_prefix(end + 1);
  }
  return true;
}

// Replaces the content of `path` where it is: for a file that nothing can be renamed over, such
// as the one "ip netns exec" bind-mounts from /etc/netns/<name>/ (rename gives EBUSY).
Status rewrite_in_place(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return file_error(path, errno);
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int err = errno;
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok) return file_error(path, err);
  return {};
}

Status write_atomically(const std::filesystem::path& path, std::string_view content) {
  auto temp = path;
  temp += ".orlune-new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return file_error(temp, errno);
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int err = errno;
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    err = ok ? errno : err;
    ::unlink(temp.c_str());
    if (ok && err == EBUSY) return rewrite_in_place(path, content);
    return file_error(path, err);
  }
  return {};
}

}  // namespace

ResolvConfDns::ResolvConfDns(std::filesystem::path file) : file_(std::move(file)), saved_(file_) {
  saved_ += ".orlune-saved";
}

Status ResolvConfDns::set_servers(std::string_view, std::uint32_t,
                                  std::span<const IpAddress> servers) {
  if (namespace_guard_enabled() && std::filesystem::weakly_canonical(file_) == "/etc/resolv.conf") {
    return other_error("dns: refusing to change the machine's resolver file in a test");
  }
  if (servers.empty()) return restore();

  if (saved_exists() && !is_ours(read_whole(file_))) drop_saved_copy();  // a stale copy
  if (!saved_exists()) {
    if (::linkat(AT_FDCWD, file_.c_str(), AT_FDCWD, saved_.c_str(), 0) != 0) {
      if (errno == EXDEV) {
        // A bind-mounted file cannot be linked elsewhere: keep a copy of its content instead.
        if (auto copied = write_atomically(saved_, read_whole(file_)); !copied) return copied;
      } else if (errno != ENOENT) {
        return file_error(saved_, errno);
      } else if (auto marked = write_atomically(saved_, NO_FILE_MARKER); !marked) {
        return marked;
      }
    }
  }
  std::string content(OUR_HEADER);
  for (const auto& server : servers) content += fmt::format("nameserver {}\n", server.to_string());
  return write_atomically(file_, content);
}

bool ResolvConfDns::saved_exists() const {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(saved_, ec));
}

void ResolvConfDns::drop_saved_copy() {
  zq::log::warn(LOG_TARGET, "dns: {} was changed by another program: kept, saved copy dropped",
                file_.string());
  ::unlink(saved_.c_str());
}

Status ResolvConfDns::restore() {
  if (!saved_exists()) return {};
  // Only our own file is replaced: a newer one from another program stays.
  if (!is_ours(read_whole(file_))) {
    drop_saved_copy();
    return {};
  }
  if (is_marker(saved_)) {
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return file_error(file_, errno);
    ::unlink(saved_.c_str());
    return {};
  }
  if (::rename(saved_.c_str(), file_.c_str()) != 0) {
    if (errno != EBUSY) return file_error(file_, errno);
    // A bind-mounted file stays where it is; its content goes back.
    if (auto put_back = rewrite_in_place(file_, read_whole(saved_)); !put_back) return put_back;
    ::unlink(saved_.c_str());
  }
  return {};
}

void ResolvConfDns::restore_leftovers() {
  if (namespace_guard_enabled() && std::filesystem::weakly_canonical(file_) == "/etc/resolv.conf")
    return;
  (void)restore();
}

}  // namespace zq::platform
