#include "tunnel/name_lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/notify.hpp"
#include "tunnel/on_strand.hpp"

namespace zq::tunnel {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Addresses = std::vector<tcp::endpoint>;

// What AI_ADDRCONFIG asks for: a family only when the machine has an address of it besides
// loopback; both when it has neither or both.
int configured_family() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return AF_UNSPEC;
  bool v4 = false;
  bool v6 = false;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if ((ntohl(a->sin_addr.s_addr) >> 24) != 127) v4 = true;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (!IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) v6 = true;
    }
  }
  ::freeifaddrs(list);
  if (v4 == v6) return AF_UNSPEC;
  return v4 ? AF_INET : AF_INET6;
}

Error lookup_error(int status) {
  const ErrorKind kind = status == ARES_ETIMEOUT ? ErrorKind::TimedOut : ErrorKind::Other;
  return Error(kind, ares_strerror(status));
}

// One lookup: its c-ares channel and the waits that drive it. Everything runs on the strand the
// lookup was made on, so the channel is only ever used by one thread at a time.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(const asio::any_io_executor& strand, std::uint16_t port) : timer_(strand), port_(port) {}
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  // NOLINTNEXTLINE(bugprone-exception-escape): close() throws nothing; see there.
  ~Lookup() { close(); }

  Status start(const std::string& host, const NameLookupSettings& settings);
  // Stops the queries and lets go of their sockets. Idempotent.
  void close();

  std::optional<Result<Addresses>> result;
  rt::Notify answered;

 private:
  struct Socket {
    explicit Socket(const asio::any_io_executor& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;  // watches c-ares' socket; never closes it
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
    bool gone = false;  // c-ares is closing it, or the lookup ended
  };

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable);
  static void on_answer(void* arg, int status, int timeouts, ares_addrinfo* info);
  void arm(const std::shared_ptr<Socket>& socket, ares_socket_t fd);
  void arm_timer();
  void process(ares_socket_t read_fd, ares_socket_t write_fd);

  asio::steady_timer timer_;
  std::uint16_t port_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Socket>> sockets_;
  bool closed_ = false;
};

Status Lookup::start(const std::string& host, const NameLookupSettings& settings) {
  static std::once_flag library;
  std::call_once(library, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  ares_options options{};
  options.sock_state_cb = &Lookup::on_socket_state;
  options.sock_state_cb_data = this;
  if (const int rv = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB);
      rv != ARES_SUCCESS) {
    channel_ = nullptr;
    return lookup_error(rv);
  }
  if (!settings.servers.empty()) {
    if (const int rv = ares_set_servers_ports_csv(channel_, settings.servers.c_str());
        rv != ARES_SUCCESS) {
      return invalid_input("invalid name server list: " + settings.servers);
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = configured_family();
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // A name from the hosts file answers here and now, before any query goes out.
  ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::on_answer, this);
  arm_timer();
  return {};
}

void Lookup::close() {
  if (closed_) return;
  closed_ = true;
  // The timer's cancel() reports its service's error by throwing, and that service's cancel
  // always clears the error: nothing is thrown here.
  timer_.cancel();
  for (auto& [fd, socket] : sockets_) {
    socket->gone = true;
    socket->descriptor.release();  // cancels its waits; c-ares closes the socket itself
  }
  sockets_.clear();
  // Ends the query (its callback sees ARES_EDESTRUCTION) and closes its sockets.
  if (channel_ != nullptr) ares_destroy(channel_);
  channel_ = nullptr;
}

void Lookup::on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
  auto* self = static_cast<Lookup*>(data);
  auto it = self->sockets_.find(fd);
  if (!readable && !writable) {
    // Called right before c-ares closes the socket: stop watching it without closing it.
    if (it == self->sockets_.end()) return;
    it->second->gone = true;
    it->second->descriptor.release();
    self->sockets_.erase(it);
    return;
  }
  if (self->closed_) return;
  if (it == self->sockets_.end()) {
    auto socket = std::make_shared<Socket>(self->timer_.get_executor());
    boost::system::error_code ec;
    socket->descriptor.assign(fd, ec);
    // Unwatched, the socket still times out through the timer; the lookup fails rather than hangs.
    if (ec) return;
    it = self->sockets_.emplace(fd, std::move(socket)).first;
  }
  it->second->want_read = readable != 0;
  it->second->want_write = writable != 0;
  self->arm(it->second, fd);
}

void Lookup::on_answer(void* arg, int status, int, ares_addrinfo* info) {
  auto* self = static_cast<Lookup*>(arg);
  if (status == ARES_SUCCESS) {
    Addresses addresses;
    for (const ares_addrinfo_node* node = info ? info->nodes : nullptr; node != nullptr;
         node = node->ai_next) {
      if (node->ai_family == AF_INET && node->ai_addr != nullptr) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
        addresses.emplace_back(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), self->port_);
      } else if (node->ai_family == AF_INET6 && node->ai_addr != nullptr) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), a->sin6_addr.s6_addr, bytes.size());
        addresses.emplace_back(asio::ip::address_v6(bytes, a->sin6_scope_id), self->port_);
      }
    }
    self->result = std::move(addresses);
  } else {
    self->result = lookup_error(status);
  }
  if (info != nullptr) ares_freeaddrinfo(info);
  self->answered.notify();
}

void Lookup::arm(const std::shared_ptr<Socket>& socket, ares_socket_t fd) {
  using Descriptor = asio::posix::stream_descriptor;
  const auto watch = [&](bool wanted, bool Socket::*pending, Descriptor::wait_type type) {
    if (!wanted || (*socket).*pending) return;
    (*socket).*pending = true;
    socket->descriptor.async_wait(
        type, [self = shared_from_this(), socket, fd, pending, type](boost::system::error_code ec) {
          (*socket).*pending = false;
          if (ec || socket->gone || self->closed_) return;
          const bool read = type == Descriptor::wait_read;
          self->process(read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
          if (!socket->gone) self->arm(socket, fd);
        });
  };
  watch(socket->want_read, &Socket::reading, Descriptor::wait_read);
  watch(socket->want_write, &Socket::writing, Descriptor::wait_write);
}

void Lookup::process(ares_socket_t read_fd, ares_socket_t write_fd) {
  ares_process_fd(channel_, read_fd, write_fd);
  arm_timer();
}

// c-ares' own retries and time-outs: it says when it next needs a look without any socket event.
void Lookup::arm_timer() {
  if (closed_ || result) {
    timer_.cancel();
    return;
  }
  timeval tv{};
  if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return;
    self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

asio::awaitable<Result<Addresses>> lookup_on_strand(std::string host, std::uint16_t port,
                                                    NameLookupSettings settings) {
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor, port);
  // Whichever way this frame ends (answer, cancellation, the run time going away), the queries
  // stop with it.
  struct Closer {
    std::shared_ptr<Lookup> lookup;
    // NOLINTNEXTLINE(bugprone-exception-escape): close() throws nothing; see there.
    ~Closer() { lookup->close(); }
  } closer{lookup};
  if (auto st = lookup->start(host, settings); !st) co_return st.error();
  while (!lookup->result) co_await lookup->answered.notified();
  co_return std::move(*lookup->result);
}

}  // namespace

asio::awaitable<Result<Addresses>> lookup_host(std::string host, std::uint16_t port,
                                               NameLookupSettings settings) {
  co_return co_await on_own_strand(lookup_on_strand(std::move(host), port, std::move(settings)));
}

asio::awaitable<Result<Addresses>> lookup_host(std::string host, std::uint16_t port) {
  NameLookupSettings system;
  co_return co_await lookup_host(std::move(host), port, std::move(system));
}

}  // namespace zq::tunnel
