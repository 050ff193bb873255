#pragma once
// One running application per user. The first launch takes a lock file in the user's runtime
// folder ($XDG_RUNTIME_DIR/orlune) and listens on a Unix socket beside it; a later launch finds the
// lock taken, sends its arguments and working folder over the socket as one JSON line, waits for
// the "ok" line and ends. Only connections of the same user are listened to (SO_PEERCRED).
// The running instance reads each hand-off without blocking (HandOffConnection), so a process that
// connects and stays silent holds up nothing but its own connection.
//
// Not thread-safe: the owner calls it from one thread (the UI thread in the application).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace zq::app {

inline constexpr const char* INSTANCE_LOCK_FILE = "instance.lock";
inline constexpr const char* INSTANCE_SOCKET_FILE = "instance.sock";
// The longest hand-off line read.
inline constexpr std::size_t HAND_OFF_MAX = 64 * 1024;

// $XDG_RUNTIME_DIR/orlune, else a folder of the user's own under the temporary folder.
std::filesystem::path instance_dir(const std::function<const char*(const char*)>& environment);

struct HandOff {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const HandOff&, const HandOff&) = default;
};

std::string encode_hand_off(const HandOff& hand_off);  // one line, without the line feed
std::optional<HandOff> decode_hand_off(std::string_view line);

// One hand-off connection of the running instance, read as its bytes come: call read_available()
// whenever the socket is readable until it answers something other than NeedMore.
class HandOffConnection {
 public:
  enum class Step { NeedMore, Done, Failed };

  explicit HandOffConnection(int fd)
      : fd_(fd) {}  // a non-blocking socket; closed by the destructor
  ~HandOffConnection();
  HandOffConnection(const HandOffConnection&) = delete;
  HandOffConnection& operator=(const HandOffConnection&) = delete;

  int fd() const { return fd_; }
  // Takes what the socket holds, never waiting. Done: a whole hand-off line came and "ok" was
  // answered (hand_off() holds it). Failed: the end of input, a read error, a line over
  // HAND_OFF_MAX or one that is not a hand-off.
  Step read_available();
  const HandOff& hand_off() const { return hand_off_; }

 private:
  int fd_;
  std::string line_;
  HandOff hand_off_;
};

class SingleInstance {
 public:
  // Creates the folder (mode 0700; an existing one must be the user's own and not reachable by
  // others) and tries the lock. Errors only when neither the lock nor the folder can be used.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return lock_fd_ >= 0; }

  // Primary: the listening socket, to watch for readability; -1 otherwise.
  int listen_fd() const { return listen_fd_; }

  // Primary: takes one waiting connection of this user, without waiting. Nothing when there was
  // none or it came from another user.
  std::unique_ptr<HandOffConnection> accept_connection();

  // Primary: accept_connection() and then waits for its line (bounded in size and time) and
  // answers "ok". Nothing when there was no connection, it came from another user or it was not
  // a hand-off. Blocks: for callers without a main loop.
  std::optional<HandOff> accept_hand_off(
      std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // Not primary: gives the running instance this launch's hand-off and waits for its answer.
  Status hand_over(const HandOff& hand_off,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Primary: removes the socket and releases the lock (also done by the destructor).
  void release();

 private:
  explicit SingleInstance(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace zq::app
