#pragma once
// The TLS client configuration that every account-server request shares: the program's TLS policy
// (tunnel/tls_policy.hpp), peer verified against a fixed set of trust anchors, no ALPN, and an
// in-memory session cache so later handshakes to the same server can resume.

#include <openssl/ssl.h>

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ssl/context.hpp>

#include "runtime/error.hpp"

namespace zq::win {

// Thread-safe: the context is only read after creation and the cache has its own mutex.
class TlsClient {
 public:
  // Sessions kept per server and servers kept at most; the least recently used server goes first.
  static constexpr std::size_t SESSIONS_PER_SERVER = 8;
  static constexpr std::size_t MAX_SERVERS = 32;

  // roots_pem: the trust anchors as PEM certificates (tunnel::built_in_roots_pem() for the
  // product).
  static Result<std::shared_ptr<TlsClient>> create(std::string_view roots_pem);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  boost::asio::ssl::context& context() { return context_; }

  // Before the handshake: remembers which server the connection talks to and offers a cached
  // session for it, if any.
  void prepare_resumption(SSL* ssl, const std::string& server);

  std::size_t cached_sessions(const std::string& server) const;

 private:
  TlsClient();
  static int on_new_session(SSL* ssl, SSL_SESSION* session);
  void store(const std::string& server, SSL_SESSION* session);

  boost::asio::ssl::context context_;
  mutable std::mutex mutex_;
  // Most recent session at the back; servers in `order_` from least to most recently used.
  std::unordered_map<std::string, std::deque<SSL_SESSION*>> sessions_;
  std::list<std::string> order_;
};

}  // namespace zq::win
