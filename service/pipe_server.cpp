/*
 * Serves requests, one per line, on a Unix socket that one service at a time can own through a
 * lock file. Opening checks the folder, takes the lock, replaces the old socket file and sets
 * group and mode before listening. The accept loop then checks each peer's credentials, takes a
 * place for its user and spawns a task that reads lines, runs the handler on the blocking pool and
 * writes the replies. The tasks share the count of places with the loop, and each gives its place
 * back when it ends.
 */
#include "service/pipe_server.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/os_error.hpp"
#include "proto/encoding.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

namespace zq::win {

using platform::os_error;

namespace {

constexpr std::string_view TARGET = "zq_windows::service";
constexpr std::size_t READ_BUFFER = 8 * 1024;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// How long the accept loop rests after a passing shortage, or while every place is taken.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// Accept errors that a moment's wait can cure: the loop pauses and tries again.
bool transient_accept_error(const boost::system::error_code& ec) {
  // The values below are errno numbers, which have that meaning in the system category alone.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EAGAIN: return true;
    default: return false;
  }
}

// The connections being served, in total and by user. Shared by the accept loop and the
// connection tasks, which run on other threads.
class ClientCount {
 public:
  ClientCount(std::size_t max_total, std::size_t max_per_user)
      : max_total_(max_total), max_per_user_(max_per_user) {}

  // The accept loop asks this before it accepts. Only that loop takes places and the tasks merely
  // return them, so the room found here is still there when it calls take, which checks the user's
  // limit alone.
  bool room() const {
    std::lock_guard lock(mutex_);
    return total_ < max_total_;
  }
  // Takes a place for `uid`; false when that user has all of theirs.
  bool take(uid_t uid) {
    std::lock_guard lock(mutex_);
    // A user seen for the first time gets an entry that starts at 0.
    std::size_t& mine = by_user_[uid];
    if (mine >= max_per_user_) return false;
    ++mine;
    ++total_;
    return true;
  }
  void give_back(uid_t uid) {
    std::lock_guard lock(mutex_);
    --total_;
    // Dropping the entry at 0 keeps the map limited to users who have connections open.
    if (--by_user_[uid] == 0) by_user_.erase(uid);
  }

 private:
  const std::size_t max_total_;
  const std::size_t max_per_user_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<uid_t, std::size_t> by_user_;
};

// A connection's place, given back when its task ends.
class ClientPlace {
 public:
  ClientPlace(std::shared_ptr<ClientCount> count, uid_t uid)
      : count_(std::move(count)), uid_(uid) {}
  // The move empties the source's pointer, so its destructor gives nothing back and the place is
  // returned once.
  ClientPlace(ClientPlace&& other) noexcept : count_(std::move(other.count_)), uid_(other.uid_) {}
  ClientPlace& operator=(ClientPlace&&) = delete;
  ~ClientPlace() {
    if (count_) count_->give_back(uid_);
  }

 private:
  std::shared_ptr<ClientCount> count_;
  uid_t uid_;
};

// The place is a parameter only to live in the coroutine's frame: it is given back when the task
// ends, by return or by exception.
asio::awaitable<void> serve_client(PipeSocket socket, RequestHandler handler, rt::RunTime& runtime,
                                   std::size_t max_line, std::chrono::milliseconds idle_timeout,
                                   [[maybe_unused]] ClientPlace place) {
  co_await serve_connection(std::move(socket), std::move(handler), runtime, max_line, idle_timeout);
}

// The folder of the socket: root's (or the service's own user's) and writable by nobody else, so
// that nobody can swap the paths the listener works on.
Status check_socket_folder(const std::filesystem::path& folder) {
  // Does not follow a symbolic link, so a link in the folder's place fails the directory test
  // below, wherever it points.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return os_error(errno, fmt::format("control pipe folder {}", folder.string()));
  const bool owner_ok = info.st_uid == 0 || info.st_uid == ::geteuid();
  if (!S_ISDIR(info.st_mode) || !owner_ok || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return other_error(
        fmt::format("control pipe folder {}: must be a folder of root that others cannot write",
                    folder.string()));
  }
  return {};
}

std::optional<gid_t> group_id(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(16 * 1024);
  group entry{};
  group* found = nullptr;
  // ERANGE means that the entry did not fit, so the buffer doubles and the lookup runs again.
  while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // A failed lookup and an unknown group look the same here; the caller then goes on without a
  // group rule.
  if (!found) return std::nullopt;
  return found->gr_gid;
}

// Runs the request on the blocking pool and waits for it without holding a run-time thread.
asio::awaitable<Response> run_request(rt::RunTime& runtime, const RequestHandler& handler,
                                      Request request) {
  std::string failure;
  try {
    // References are enough: the request lives in this coroutine's frame and the handler in the
    // caller's, and both stay suspended until the work is done.
    Response response =
        co_await runtime.run_blocking([&handler, &request] { return handler(request); });
    co_return response;
  } catch (const std::exception& e) {
    // An exception from the handler becomes an error reply, so the connection goes on to its next
    // request.
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return error_response(fmt::format("request task failed: {}", failure));
}

}  // namespace

bool peer_allowed(const PeerCredentials& peer, const PipeAccess& access) {
  if (peer.uid == 0 || peer.uid == access.service_uid) return true;
  if (access.group &&
      (peer.gid == *access.group ||
       std::find(peer.groups.begin(), peer.groups.end(), *access.group) != peer.groups.end())) {
    return true;
  }
  // The session query comes last because it may have to ask another service, while the tests above
  // only compare numbers. An empty query admits nobody.
  return access.sessions && access.sessions(peer.uid);
}

Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
    return os_error(errno, "peer credentials");
  PeerCredentials peer{cred.pid, cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(32);
  for (;;) {
    // Goes in as the buffer's size and comes back as the size used or, with ERANGE, the size
    // needed. For 40 groups the first 128 bytes are too few: the kernel reports 160, and the next
    // try has room for 41.
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE) return os_error(errno, "peer groups");
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  peer.groups = std::move(groups);
  return peer;
}

PipeListener::PipeListener(const asio::any_io_executor& executor, std::filesystem::path path,
                           int lock_fd, PipeAccess access)
    : acceptor_(executor), path_(std::move(path)), lock_fd_(lock_fd), access_(std::move(access)) {}

PipeListener::~PipeListener() {
  // The path is removed only if this listener still has its socket open, and before the lock is
  // let go, so a successor's new socket file cannot be the one deleted.
  if (acceptor_.is_open()) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ::unlink(path_.c_str());
  }
  ::close(lock_fd_);
}

Result<std::unique_ptr<PipeListener>> PipeListener::open(const asio::any_io_executor& executor,
                                                         const PipeSettings& settings) {
  const std::filesystem::path& path = settings.socket_path;
  const std::string shown = path.string();
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // Creates the last level of the path only. A folder that already exists is fine at this point,
  // as the check below decides whether it may be used.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return os_error(errno, fmt::format("control pipe {}", shown));
  }
  if (auto checked = check_socket_folder(folder); !checked) return checked.error();

  // The lock is what makes a second service fail: the socket file itself may be a stale one.
  const std::string lock_path = shown + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return os_error(errno, fmt::format("control pipe {}", lock_path));
  // Fails at once instead of waiting when another process holds the lock. The kernel drops the
  // lock with the descriptor, so a killed service leaves none behind.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because closing the descriptor can change errno.
    const int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK)
      return other_error(fmt::format("control pipe {}: another service is running", shown));
    return os_error(err, fmt::format("control pipe {}", lock_path));
  }

  PipeAccess access{::geteuid(), group_id(settings.group), settings.sessions};
  // From here the listener owns the lock descriptor, so each early return below also releases the
  // lock.
  std::unique_ptr<PipeListener> listener(new PipeListener(executor, path, lock_fd, access));
  // A socket file left from an earlier run would make the bind fail. Holding the lock shows that
  // no running service is using it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return os_error(errno, fmt::format("control pipe {}", shown));

  boost::system::error_code ec;
  auto& acceptor = listener->acceptor_;
  const asio::local::stream_protocol::endpoint endpoint(shown);
  // With the acceptor closed, the listener's destructor leaves the path alone and only releases
  // the lock.
  const auto close_acceptor = [&] {
    boost::system::error_code ignored;
    if (acceptor.is_open()) acceptor.close(ignored);
  };
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) {
    close_acceptor();
    return os_error(ec, fmt::format("control pipe {}", shown));
  }

  // Group and mode are set before anyone can connect (listen below): a client never meets the
  // umask's mode, and the peer check stays the gate whatever the mode.
  if (access.group && ::chown(path.c_str(), static_cast<uid_t>(-1), *access.group) != 0) {
    // Not fatal: access is decided by the peer's credentials, and root can still connect.
    log::warn(TARGET, "pipe: group of {}: {}", shown, os_error(errno));
  } else if (!access.group && !settings.group.empty()) {
    log::warn(TARGET, "pipe: no group {}: only root may use the control pipe", settings.group);
  }
  // Session users are in no group of ours: they must reach the credential check.
  if (::chmod(path.c_str(), access.sessions ? 0666 : 0660) != 0) {
    const int error = errno;
    close_acceptor();
    return os_error(error, fmt::format("control pipe {}", shown));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    close_acceptor();
    return os_error(ec, fmt::format("control pipe {}", shown));
  }
  return listener;
}

asio::awaitable<Status> pipe_server(PipeSettings settings, RequestHandler handler,
                                    rt::RunTime& runtime) {
  auto opened = PipeListener::open(co_await asio::this_coro::executor, settings);
  if (!opened) co_return opened.error();
  co_return co_await serve_pipe(std::move(*opened), std::move(handler), runtime,
                                std::move(settings));
}

asio::awaitable<Status> serve_pipe(std::unique_ptr<PipeListener> listener, RequestHandler handler,
                                   rt::RunTime& runtime, PipeSettings settings) {
  rt::Clock& clock = rt::SystemClock::instance();
  // Shared ownership, because connection tasks can outlive this loop and still have places to
  // return.
  auto clients = std::make_shared<ClientCount>(settings.max_clients, settings.max_clients_per_user);
  bool short_of_resources = false;  // one warning for a run of failed accepts
  bool refusing = false;            // one warning for a run of refused clients
  for (;;) {
    // At the limit, clients wait in the backlog until a connection ends.
    while (!clients->room()) co_await clock.sleep_for(ACCEPT_PAUSE);

    // The new socket is tied to the run time's executor, whichever executor the accept loop itself
    // runs on.
    auto [ec, socket] =
        co_await listener->acceptor().async_accept(runtime.executor(), tuple_awaitable);
    if (ec && transient_accept_error(ec)) {
      if (!short_of_resources)
        log::warn(TARGET, "pipe: accept: {}; trying again", os_error(ec).text());
      short_of_resources = true;
      co_await clock.sleep_for(ACCEPT_PAUSE);
      continue;
    }
    // Any other error ends the server. The listener goes with it, which removes the socket file
    // and releases the lock.
    if (ec) co_return os_error(ec, "control pipe");
    short_of_resources = false;

    auto peer = peer_credentials(socket.native_handle());
    // A peer whose credentials cannot be read is refused as well, but without a log line.
    if (!peer || !peer_allowed(*peer, listener->access())) {
      if (peer) log::warn(TARGET, "pipe: refused a client (uid {}, pid {})", peer->uid, peer->pid);
      continue;  // dropping the socket closes it unanswered
    }
    // Taken only after the access check, so refused peers never use up places.
    if (!clients->take(peer->uid)) {
      if (!refusing) log::warn(TARGET, "pipe: too many connections of uid {}", peer->uid);
      refusing = true;
      continue;
    }
    // The next client that gets a place, of whichever user, ends the run, so a later refusal is
    // logged again.
    refusing = false;
    runtime.spawn(serve_client(std::move(socket), handler, runtime, settings.max_line,
                               settings.idle_timeout, ClientPlace(clients, peer->uid)));
  }
}

asio::awaitable<void> serve_connection(PipeSocket socket, RequestHandler handler,
                                       rt::RunTime& runtime, std::size_t max_line,
                                       std::chrono::milliseconds idle_timeout) {
  rt::Clock& clock = rt::SystemClock::instance();
  LineReader reader(max_line);
  std::array<char, READ_BUFFER> buffer;
  std::string line;
  // A whole line is due by then: a client cannot hold its place by trickling bytes.
  rt::TimePoint line_due = clock.now() + idle_timeout;
  for (;;) {
    // One read can bring several lines, so the reader is asked for the next one before the socket
    // is read again.
    const LineReader::Outcome outcome = reader.next(line);
    if (outcome == LineReader::Outcome::End) co_return;
    if (outcome == LineReader::Outcome::NeedMore) {
      // Counts down to a fixed deadline instead of restarting with each read: with a time-out of
      // 30 s, bytes that arrive after 20 s leave 10 s for the rest of the line.
      const rt::Duration left = line_due - clock.now();
      if (left <= rt::Duration::zero()) co_return;
      auto read_in_time = co_await rt::with_timeout(
          clock, left, socket.async_read_some(asio::buffer(buffer), tuple_awaitable));
      if (!read_in_time) co_return;
      auto [ec, read] = *read_in_time;
      if (ec == asio::error::eof) {
        // The end of input goes to the reader instead of ending the task here; its next outcome
        // decides what is left to do.
        reader.finish();
      } else if (ec) {
        co_return;
      } else {
        reader.feed(std::string_view(buffer.data(), read));
      }
      continue;
    }

    Response response;
    if (outcome == LineReader::Outcome::TooLong) {
      response = error_response(fmt::format("bad request: line longer than {} bytes", max_line));
    } else {
      // Text that is not UTF-8 closes the connection without a reply, unlike a line that is too
      // long or does not parse, which gets an error response.
      if (!proto::is_utf8(line)) co_return;
      auto request = deserialize_request(line);
      // Swapping with an empty string frees the memory, which clearing would keep, so a long line
      // is not held while the handler runs.
      std::string().swap(line);
      if (request) {
        // The next line is not taken until this reply is written, so one connection's requests run
        // one at a time and are answered in order.
        response = co_await run_request(runtime, handler, std::move(*request));
      } else {
        response = error_response("bad request: " + request.error());
      }
    }

    std::string reply = serialize_response(response);
    reply += '\n';
    // A client that does not read its reply loses the connection after the idle time-out.
    auto written = co_await rt::with_timeout(
        clock, idle_timeout, asio::async_write(socket, asio::buffer(reply), tuple_awaitable));
    if (!written || std::get<0>(*written)) co_return;
    // The deadline restarts after the reply, so the time the handler took does not count against
    // the client.
    line_due = clock.now() + idle_timeout;
  }
}

}  // namespace zq::win
