/*
 * Opens outgoing TCP connections and UDP sockets, and passes each new descriptor through the
 * socket hook when one is installed. A TCP target string is split, looked up unless its host is a
 * literal, and turned into addresses that connect_resolved tries one by one through connect_one.
 * The hook runs before connect, so whatever it sets on the descriptor applies from the first
 * packet of the handshake. Ports of sockets that did connect go into one process-wide ring, which
 * a mutex guards for readers on other threads.
 */
#include "tunnel/outbound.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/io_error.hpp"

namespace zq::tunnel {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// ---- the hook slot ----

bool install_socket_hook(SocketHook hook) { return platform::install_socket_hook(std::move(hook)); }
const SocketHook* socket_hook() { return platform::socket_hook(); }
void reset_socket_hook_for_tests() { platform::reset_socket_hook_for_tests(); }

// ---- OWN_PORTS ----

namespace {

struct PortRing {
  std::mutex mu;
  std::deque<std::uint16_t> ports;  // guarded by mu
};

PortRing& own_ports_ring() {
  // A function-local static is built on first use, and its initialisation is thread-safe.
  static PortRing ring;
  return ring;
}

std::unique_lock<std::mutex> lock_outbound_port_ring() {
  return std::unique_lock(own_ports_ring().mu);
}

}  // namespace

void record_local_port(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return;
  auto lock = lock_outbound_port_ring();
  auto& ports = own_ports_ring().ports;
  // Dropping before pushing keeps the ring at 64 entries or fewer. Repeated ports are not merged:
  // a port recorded twice stays known until both entries have been pushed out.
  if (ports.size() >= OWN_PORTS_CAPACITY) ports.pop_front();
  ports.push_back(local.port());
}

bool is_own_port(std::uint16_t port) {
  auto lock = lock_outbound_port_ring();
  const auto& ports = own_ports_ring().ports;
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::vector<std::uint16_t> own_ports() {
  auto lock = lock_outbound_port_ring();
  // The returned vector is built before the lock is released, so the copy is a consistent
  // snapshot.
  return {own_ports_ring().ports.begin(), own_ports_ring().ports.end()};
}

void reset_own_ports_for_tests() {
  auto lock = lock_outbound_port_ring();
  own_ports_ring().ports.clear();
}

// ---- connecting ----

namespace {

Error errno_error(int err) {
  return io_error(boost::system::error_code(err, boost::system::system_category()));
}

// Owns a raw descriptor until it is handed to an Asio socket.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct Target {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  // Set when the host is an IP literal; empty means the host has to be looked up.
  std::optional<asio::ip::address> literal;
};

Result<Target> split_target(std::string_view text) {
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443" despite the
  // colons inside the brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid_input("invalid socket address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The parse must use up the whole text, so "80x" fails because end stops at the x. The range
  // check is separate because unsigned is wider than a port: 65536 parses cleanly and is refused
  // here.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return invalid_input("invalid port value");
  }
  Target t;
  t.port = static_cast<std::uint16_t>(port);
  boost::system::error_code parse_ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    const auto v6 = asio::ip::make_address_v6(std::string(host), parse_ec);
    if (parse_ec) return invalid_input("invalid socket address");
    t.literal = asio::ip::address(v6);
  } else {
    // A failed IPv4 parse is not an error: the host is then kept as a name for the lookup. Inside
    // brackets, by contrast, nothing but an IPv6 literal is accepted.
    const auto v4 = asio::ip::make_address_v4(std::string(host), parse_ec);
    if (!parse_ec) t.literal = asio::ip::address(v4);
  }
  t.host = std::string(host);
  return t;
}

// One address with the hook: socket, hook, non-blocking connect, wait until writable.
asio::awaitable<Result<tcp::socket>> connect_one(tcp::endpoint address, const SocketHook* hook,
                                                 bool& fatal) {
  auto ex = co_await asio::this_coro::executor;
  const int family = address.address().is_v6() ? AF_INET6 : AF_INET;
  Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    // Set only when no socket could be created, which tells connect_resolved to stop instead of
    // trying the next address.
    fatal = true;
    co_return errno_error(errno);
  }
  if (hook) {
    if (auto st = (*hook)(fd.get(), address.address(), address.port()); !st) co_return st.error();
  }
  // On a non-blocking socket EINPROGRESS means the handshake has started. An immediate success
  // takes the same path through the wait below.
  if (::connect(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0 &&
      errno != EINPROGRESS) {
    co_return errno_error(errno);
  }
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(address.address().is_v6() ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) co_return io_error(ec);
  // Ownership moves only after assign has succeeded. Until then Fd closes the descriptor on each
  // early return; without the release, both Fd and the Asio socket would close it.
  fd.release();
  auto [wait_ec] =
      co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return io_error(wait_ec);
  // Becoming writable only says that the attempt is over, not that it succeeded. SO_ERROR holds
  // the outcome, for example ECONNREFUSED, and zero means connected.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return errno_error(err);
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connect_resolved(std::vector<tcp::endpoint> addresses) {
  // Read once, so the hook used for the addresses and the final error text agree.
  const SocketHook* hook = socket_hook();
  std::optional<Error> last;
  for (const auto& address : addresses) {
    bool fatal = false;
    auto socket = co_await connect_one(address, hook, fatal);
    if (socket) {
      record_local_port(*socket);
      co_return std::move(*socket);
    }
    if (fatal) co_return std::move(socket).error();
    // Only the latest failure is kept: if three addresses fail, the caller sees the error of the
    // third.
    last = std::move(socket).error();
  }
  if (last) co_return std::move(*last);
  co_return invalid_input(hook ? "no address" : "could not resolve to any address");
}

asio::awaitable<Result<tcp::socket>> outbound_connect(std::string target,
                                                      NameLookupSettings lookup) {
  auto parsed = split_target(target);
  if (!parsed) co_return std::move(parsed).error();
  std::vector<tcp::endpoint> addresses;
  if (parsed->literal) {
    addresses.emplace_back(*parsed->literal, parsed->port);
  } else {
    auto found = co_await lookup_host(parsed->host, parsed->port, std::move(lookup));
    if (!found) co_return std::move(found).error();
    addresses = std::move(*found);
  }
  co_return co_await connect_resolved(std::move(addresses));
}

asio::awaitable<Result<tcp::socket>> outbound_connect(std::string target) {
  NameLookupSettings system;
  co_return co_await outbound_connect(std::move(target), std::move(system));
}

asio::awaitable<Result<tcp::socket>> outbound_connect_addr(tcp::endpoint address) {
  // With a single address there is nothing to move on to, so the flag is not looked at and either
  // kind of failure is returned.
  bool fatal = false;
  auto socket = co_await connect_one(address, socket_hook(), fatal);
  if (socket) record_local_port(*socket);
  co_return socket;
}

Result<udp::socket> outbound_udp_socket(const asio::any_io_executor& executor,
                                        const udp::endpoint& target) {
  const bool v6 = target.address().is_v6();
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(v6 ? udp::v6() : udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
  if (ec) return io_error(ec);
  // The hook gets the target's address and port although this socket is never connected to them.
  // On failure the local socket object closes the descriptor as it goes out of scope.
  if (const SocketHook* hook = socket_hook()) {
    if (auto st = (*hook)(socket.native_handle(), target.address(), target.port()); !st)
      return st.error();
  }
  socket.non_blocking(true, ec);
  if (ec) return io_error(ec);
  return socket;
}

}  // namespace zq::tunnel
