/*
 * Lets one process per user own a lock file and a listening Unix socket, while later starts send
 * it their arguments and working directory. claim() decides the role by trying the lock; the loser
 * calls hand_over(), which sends one line of JSON and waits for "ok". The owner takes connections
 * through accept_connection() and feeds them with read_available(), either from an event loop or
 * through the waiting accept_hand_off(). Sockets are non-blocking, and the waiting calls share one
 * deadline across all their steps.
 */
#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/os_error.hpp"

namespace zq::app {
namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the destructor then sees -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Equality is refused as well, because the terminating null must fit: a 108-byte sun_path holds
  // at most 107 characters.
  if (text.size() >= sizeof address.sun_path) return invalid_input("instance socket path too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, since poll() takes a negative time-out as waiting without limit.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // After a signal the remaining time is worked out anew, so interruptions do not extend the
    // deadline.
    if (n < 0 && errno == EINTR) continue;
    // A hang-up counts as ready, so that the caller's next read can fetch leftover data or see the
    // end of input.
    return n > 0 && (p.revents & (events | POLLHUP)) != 0;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // send() may take only part of the data, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One line without its line feed; nothing on time-out, oversize or end of input before it.
std::optional<std::string> read_line(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string line;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      line.append(buffer, static_cast<std::size_t>(n));
      if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
      // The limit is checked only when no line feed has been found, so a complete line can still
      // exceed it by part of one buffer.
      if (line.size() > limit) return std::nullopt;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace

std::filesystem::path instance_dir(const std::function<const char*(const char*)>& environment) {
  const char* runtime = environment ? environment("XDG_RUNTIME_DIR") : nullptr;
  // A relative or empty value is ignored; otherwise the folder would depend on the working
  // directory, and two starts could miss each other.
  if (runtime && *runtime == '/') return std::filesystem::path(runtime) / "orlune";
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / ("orlune-" + std::to_string(::getuid()));
}

std::string encode_hand_off(const HandOff& hand_off) {
  // Line feeds inside strings are escaped by the JSON dump, so the message stays on one line.
  // Arguments need not be valid UTF-8; bad bytes are replaced rather than throwing.
  return nlohmann::json{{"args", hand_off.args}, {"cwd", hand_off.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HandOff> decode_hand_off(std::string_view line) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  // Malformed text parses to a discarded value, which is not an object and is refused here.
  if (!json.is_object()) return std::nullopt;
  const auto args = json.find("args");
  const auto cwd = json.find("cwd");
  if (args == json.end() || !args->is_array() || cwd == json.end() || !cwd->is_string())
    return std::nullopt;
  HandOff hand_off;
  for (const auto& arg : *args) {
    // One argument that is not a string rejects the whole message, so a partial list is never
    // passed on.
    if (!arg.is_string()) return std::nullopt;
    hand_off.args.push_back(arg.get<std::string>());
  }
  hand_off.cwd = cwd->get<std::string>();
  return hand_off;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::filesystem::path& dir) {
  std::unique_ptr<SingleInstance> instance(new SingleInstance(dir));
  // An existing folder is accepted at this point and then has to pass the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return platform::os_error(errno, "instance folder");
  // The folder must be ours alone: another user could otherwise plant the socket.
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link in the folder's place fails the directory
  // test. Any group or other permission fails too: 0750 & 0077 leaves 0050.
  if (::lstat(dir.c_str(), &st) != 0) return platform::os_error(errno, "instance folder");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return other_error("instance folder: not private to this user");
  }
  // The lock lasts as long as this descriptor is open. O_CLOEXEC keeps programs started from here
  // from inheriting it and holding the lock after this process ends.
  Fd lock(
      ::open((dir / INSTANCE_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return platform::os_error(errno, "instance lock");
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // This is a success without a lock or a listening socket; the caller is then the one to hand
    // over.
    if (errno == EWOULDBLOCK) return instance;  // another instance runs
    return platform::os_error(errno, "instance lock");
  }

  // Holding the lock, any socket left is a dead instance's.
  const auto path = dir / INSTANCE_SOCKET_FILE;
  ::unlink(path.c_str());
  auto address = socket_address(path);
  if (!address) return std::move(address).error();
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return platform::os_error(errno, "instance socket");
  // bind() fails if the path exists, which is why the old socket file is removed first.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return platform::os_error(errno, "instance socket");
  }
  // The descriptors pass to the instance only once every step has succeeded; on the earlier
  // returns the Fd objects close them.
  instance->lock_fd_ = lock.release();
  instance->listen_fd_ = listener.release();
  return instance;
}

SingleInstance::~SingleInstance() { release(); }

// The socket file goes while the lock is still held. In the other order a new instance could
// already have bound its socket, and its file would be removed. Exchanging with -1 makes a second
// call harmless.
void SingleInstance::release() {
  if (listen_fd_ >= 0) {
    ::unlink((dir_ / INSTANCE_SOCKET_FILE).c_str());
    ::close(std::exchange(listen_fd_, -1));
  }
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

HandOffConnection::~HandOffConnection() { ::close(fd_); }

// Reads until the socket is empty or the line is complete. Partial input stays in line_ between
// calls, so a message may arrive in any number of pieces.
HandOffConnection::Step HandOffConnection::read_available() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::NeedMore;
    // Zero means that the peer closed before sending a whole line.
    if (n <= 0) return Step::Failed;
    line_.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line_.find('\n'); end != std::string::npos) {
      auto decoded = decode_hand_off(std::string_view(line_).substr(0, end));
      if (!decoded) return Step::Failed;
      hand_off_ = std::move(*decoded);
      // Three bytes on a new connection: the socket's buffer takes them at once.
      (void)::send(fd_, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
      return Step::Done;
    }
    if (line_.size() > HAND_OFF_MAX) return Step::Failed;
  }
}

std::unique_ptr<HandOffConnection> SingleInstance::accept_connection() {
  if (listen_fd_ < 0) return nullptr;
  Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (peer.get() < 0) return nullptr;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel supplies the peer's user id, so it does not depend on anything the peer sends.
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.uid != ::getuid()) {
    return nullptr;
  }
  return std::make_unique<HandOffConnection>(peer.release());
}

std::optional<HandOff> SingleInstance::accept_hand_off(std::chrono::milliseconds timeout) {
  auto connection = accept_connection();
  if (!connection) return std::nullopt;
  // The time counts from the accepted connection; with none waiting, the method has already
  // returned without blocking.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    switch (connection->read_available()) {
      case HandOffConnection::Step::Done: return connection->hand_off();
      case HandOffConnection::Step::Failed: return std::nullopt;
      case HandOffConnection::Step::NeedMore:
        if (!wait_for(connection->fd(), POLLIN, deadline)) return std::nullopt;
    }
  }
}

Status SingleInstance::hand_over(const HandOff& hand_off, std::chrono::milliseconds timeout) {
  auto address = socket_address(dir_ / INSTANCE_SOCKET_FILE);
  if (!address) return std::move(address).error();
  const auto deadline = Clock::now() + timeout;
  // The running instance may hold the lock a moment before its socket listens.
  int last_error = 0;
  while (true) {
    // Each attempt uses a new socket, which the Fd closes at the end of the round.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return platform::os_error(errno, "hand-off");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      if (!write_all(fd.get(), encode_hand_off(hand_off) + "\n", deadline))
        return other_error("hand-off: not sent");
      const auto answer = read_line(fd.get(), 16, deadline);
      if (answer && *answer == "ok") return {};
      return other_error("hand-off: no answer from the running instance");
    }
    last_error = errno;
    // These errors can pass while the other instance starts or is busy: no socket file yet, nobody
    // listening on it, or a full queue. Others end the loop at once.
    if (last_error != ENOENT && last_error != ECONNREFUSED && last_error != EAGAIN) break;
    if (remaining_ms(deadline) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return platform::os_error(last_error, "hand-off");
}

}  // namespace zq::app
