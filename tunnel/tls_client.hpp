#pragma once
// The TLS client side of the carriers: one configuration per carrier object (trust anchors,
// TLS 1.3 and 1.2, ALPN "h2", a shared session cache), the server name a connection checks, and
// the handshake over a connected TCP socket.
//
// Trust: the product trusts the public web roots compiled into the program (build_tls_config).
// Tests hand their own authority to build_tls_config_with_roots; the service may add anchors from
// a file its operator names (build_tls_config_with_extra_roots, core/extra_roots.hpp). The
// built-in roots stay in either case and certificate checks are never switched off.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace zq::tunnel {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Most resumable sessions one configuration (and its copies) keeps, over all servers.
inline constexpr std::size_t TLS_SESSION_CACHE_SIZE = 32;

// The name TLS sends and checks the certificate against: a DNS name, or an IP address (which
// gets no server name indication, as RFC 6066 section 3 requires).
// Not an aggregate on purpose: g++ 12 destroys a braced aggregate temporary twice when it is an
// argument of a coroutine call inside co_await (tls_connect takes one).
struct ServerName {
  ServerName() = default;
  explicit ServerName(std::string dns) : value(std::move(dns)) {}
  explicit ServerName(boost::asio::ip::address ip) : value(ip) {}

  std::variant<std::string, boost::asio::ip::address> value;

  bool is_dns() const { return value.index() == 0; }
  std::string text() const;
  friend bool operator==(const ServerName&, const ServerName&) = default;
};

// Whether `name` is made of DNS labels: letters, digits, '-' and '_', 1..63 bytes each, not
// starting or ending with '-', 253 bytes at most (a final dot allowed).
bool has_valid_dns_labels(std::string_view name);

// Whether `name` is a valid DNS name for a certificate check: valid labels, and not ending in an
// all-numeric label (that is an address, not a name).
bool is_valid_dns_name(std::string_view name);

// In-memory resumption store shared by every copy of one configuration. Least recently stored
// sessions go first; TLS 1.3 tickets are used once (RFC 8446 appendix C.4). Thread-safe.
class TlsSessionCache {
 public:
  explicit TlsSessionCache(std::size_t capacity) : capacity_(capacity) {}
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // Takes a reference to `session`.
  void store(const std::string& server, SSL_SESSION* session);
  // A session for `server` with its own reference (the caller frees it), or null.
  SSL_SESSION* take(const std::string& server);
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::pair<std::string, SSL_SESSION*>> entries_;  // oldest first; guarded by mu_
};

// A carrier's TLS client configuration. Copies are cheap and share the context and the cache;
// both are only read after construction (the cache has its own lock).
class TlsClientConfig {
 public:
  boost::asio::ssl::context& context() const { return *context_; }
  TlsSessionCache& sessions() const { return *sessions_; }
  // Number of trust anchors loaded.
  std::size_t anchor_count() const { return anchors_; }

 private:
  friend Result<TlsClientConfig> make_tls_config(std::string_view roots_pem);
  friend Result<TlsClientConfig> build_tls_config_with_extra_roots(std::string_view extra_pem);
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::shared_ptr<TlsSessionCache> sessions_;
  std::size_t anchors_ = 0;
};

// The public web roots compiled into the program, as PEM text.
std::string_view built_in_roots_pem();

// The product's configuration: the built-in roots only. Fails (kind other, with the TLS
// library's text) only when the TLS library does.
Result<TlsClientConfig> build_tls_config();

// Test seam: the same configuration trusting exactly the PEM certificates in `roots_pem`.
Result<TlsClientConfig> build_tls_config_with_roots(std::string_view roots_pem);

// The product's configuration that also trusts the PEM certificates of `extra_pem`. Kind invalid
// data when it holds no certificate ("no certificate") or a block that does not read as one.
Result<TlsClientConfig> build_tls_config_with_extra_roots(std::string_view extra_pem);

// Runs the client handshake over `socket` for `server` under `timeout` (kind timed out when it
// runs out). Certificate, name and protocol failures carry the TLS layer's text.
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> tls_connect(
    boost::asio::ip::tcp::socket socket, TlsClientConfig config, ServerName server,
    rt::Clock& clock, rt::Duration timeout);

// The protocol that ALPN selected on an established connection ("" when none).
std::string negotiated_alpn(TlsStream& stream);

}  // namespace zq::tunnel
