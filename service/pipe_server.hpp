#pragma once
// The control pipe's server: a Unix-domain stream socket that carries request lines and reply
// lines (see pipe_messages.hpp and line_reader.hpp).
//
// Access: root, the service's own user, members of the pipe's group ("orlune") and, where a session
// manager runs, users with an active local session (local_session.hpp). Every accepted peer is
// checked by its credentials (SO_PEERCRED, SO_PEERGROUPS) before a byte is read; that check is the
// gate. The socket file has the pipe's group and mode 0660, or 0666 when session users are
// admitted (they need to reach the check). The socket's folder must belong to root (or the
// service's own user) and be writable by nobody else, since the socket is changed by its path.
// One service per socket: a lock file beside the socket is held while the listener lives; a second
// listener on the same path fails instead of taking the socket over.
//
// One user cannot take the pipe away from the others: accept errors of a passing shortage (file
// limit, memory, an aborted connection) pause the loop and it tries again; at most
// `max_clients` connections are served at once (further clients wait in the backlog), at most
// `max_clients_per_user` of one user (a further one is closed unanswered), and a connection that
// sends no whole line, or does not take its reply, within `idle_timeout` is closed.
//
// Concurrency: the accept loop and every connection are coroutines on the service's run time,
// each connection on a strand of its own; requests run on the run time's blocking pool, one per
// connection at a time, answered in order.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "control/line_reader.hpp"
#include "control/pipe_messages.hpp"
#include "runtime/error.hpp"
#include "runtime/run_time.hpp"
#include "service/local_session.hpp"

namespace zq::win {

namespace asio = boost::asio;
using PipeSocket = asio::local::stream_protocol::socket;

inline constexpr const char* DEFAULT_SOCKET_PATH = "/run/orlune/orlune.sock";
inline constexpr const char* DEFAULT_PIPE_GROUP = "orlune";

struct PipeSettings {
  std::filesystem::path socket_path = DEFAULT_SOCKET_PATH;
  // Group whose members may use the pipe; empty: only root and the service's own user.
  std::string group = DEFAULT_PIPE_GROUP;
  std::size_t max_line = MAX_REQUEST_LINE;
  std::size_t max_clients = 64;
  std::size_t max_clients_per_user = 16;
  std::chrono::milliseconds idle_timeout{10000};
  // Admits users with an active local session; empty: the group rule alone.
  SessionQuery sessions{};
};

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

struct PipeAccess {
  uid_t service_uid = 0;
  std::optional<gid_t> group;
  SessionQuery sessions{};
};

// Root, the service's own user, members of the pipe's group (primary or supplementary) and users
// with an active local session, when `sessions` is set.
bool peer_allowed(const PeerCredentials& peer, const PipeAccess& access);

// The credentials of the process at the other end of a connected socket.
Result<PeerCredentials> peer_credentials(int fd);

// Executes one request; blocking. Called on the blocking pool.
using RequestHandler = std::function<Response(const Request&)>;

// The listening socket with its lock; closing it removes the socket file.
class PipeListener {
 public:
  // Creates the folder of the socket (mode 0755) when missing and refuses one that someone else
  // owns or may write, takes the lock (failing when another service holds it), replaces a stale
  // socket file, binds and listens.
  static Result<std::unique_ptr<PipeListener>> open(const asio::any_io_executor& executor,
                                                    const PipeSettings& settings);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  asio::local::stream_protocol::acceptor& acceptor() { return acceptor_; }
  const PipeAccess& access() const { return access_; }

 private:
  PipeListener(const asio::any_io_executor& executor, std::filesystem::path path, int lock_fd,
               PipeAccess access);

  asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  int lock_fd_;
  PipeAccess access_;
};

// The accept loop: serves every client on a task of its own until accepting fails for good;
// returns that error. Cancelling it closes the listener; connections that are being served go on.
// Never returns success. Uses the limits of `settings`.
asio::awaitable<Status> serve_pipe(std::unique_ptr<PipeListener> listener, RequestHandler handler,
                                   rt::RunTime& runtime, PipeSettings settings);

// Opens the listener and runs the accept loop; the error of either.
asio::awaitable<Status> pipe_server(PipeSettings settings, RequestHandler handler,
                                    rt::RunTime& runtime);

// Serves one connection until the client closes it, a read or write fails, a line is not UTF-8, or
// the client keeps a line or a reply waiting longer than `idle_timeout`. A line over `max_line` is
// answered as a bad request and skipped.
asio::awaitable<void> serve_connection(PipeSocket socket, RequestHandler handler,
                                       rt::RunTime& runtime, std::size_t max_line,
                                       std::chrono::milliseconds idle_timeout);

}  // namespace zq::win
