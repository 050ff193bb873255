#pragma once
// Small helpers for the service host's tests: a temporary folder and a blocking socket client.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/testing/files.hpp"

namespace zq::win::test {

using platform::testing::TempDir;

// Waits (polling) until `path` exists; false after about five seconds.
inline bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 5000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class Client;
// Waits (polling) until a server accepts connections at `path`; false after about five seconds.
bool wait_for_server(const std::filesystem::path& path);
// Waits until the service at `path` answers a status request: its start is complete then.
bool wait_for_service(const std::filesystem::path& path);

// A blocking client of a Unix stream socket.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    text.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int error() const { return error_; }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  // Whether a reply (or the end of the connection) arrives within `wait`.
  bool answers_within(std::chrono::milliseconds wait) {
    if (!pending_.empty()) return true;
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
  }

  // The next line without its "\n"; nothing at the end of input.
  std::optional<std::string> read_line() {
    for (;;) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      char buffer[8192];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Everything up to the end of input.
  std::string read_all() {
    char buffer[8192];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
      pending_.append(buffer, static_cast<std::size_t>(n));
    return std::exchange(pending_, {});
  }

  // One request line, one reply line.
  std::optional<std::string> exchange(std::string_view line) {
    if (!write(std::string(line) + "\n")) return std::nullopt;
    return read_line();
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string pending_;
};

inline bool wait_for_server(const std::filesystem::path& path) {
  for (int i = 0; i < 5000; ++i) {
    if (Client(path).connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

inline bool wait_for_service(const std::filesystem::path& path) {
  for (int i = 0; i < 5000; ++i) {
    if (Client(path).exchange("{\"cmd\":\"status\"}")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace zq::win::test
