#include "core/extra_roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "runtime/log.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::core {
namespace {

constexpr std::string_view kStartTarget = "zq_core::windows";

Error refused(const std::filesystem::path& path, std::string_view why) {
  return invalid_input(fmt::format("extra roots: {}: {}", path.string(), why));
}

// Closes the descriptor at the end of the scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_extra_roots(const std::filesystem::path& path, uid_t service_uid) {
  // The checks look at the opened file itself, so a rename between check and read changes nothing.
  // O_NONBLOCK: a FIFO put in its place must not hang the start; it fails the regular-file check.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return refused(path, platform::os_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return refused(path, platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return refused(path, "not a regular file");
  if (st.st_uid != 0 && st.st_uid != service_uid) {
    return refused(path, fmt::format("owned by uid {}, not by root or the service", st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(path, "writable by group or others");
  if (static_cast<std::size_t>(st.st_size) > kExtraRootsMaxBytes)
    return refused(path, "larger than 1 MiB");

  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(path, platform::os_error_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kExtraRootsMaxBytes) return refused(path, "larger than 1 MiB");
  }
  return text;
}

Result<EngineEnvironment> engine_environment_with_extra_roots(const std::filesystem::path& path,
                                                              uid_t service_uid) {
  auto pem = read_extra_roots(path, service_uid);
  if (!pem) return std::move(pem).error();
  // Built once here so that a bundle that does not read fails the start, not each carrier later.
  auto checked = tunnel::build_tls_config_with_extra_roots(*pem);
  if (!checked) return refused(path, checked.error().text());
  static const std::size_t built_in = tunnel::build_tls_config()->anchor_count();
  const std::size_t added = checked->anchor_count() - built_in;
  zq::log::info(kStartTarget, "tls: {} extra trust anchor(s) from {}", added, path.string());
  EngineEnvironment environment;
  environment.build_tls = [pem = std::move(*pem)] {
    return tunnel::build_tls_config_with_extra_roots(pem);
  };
  return environment;
}

}  // namespace zq::core
