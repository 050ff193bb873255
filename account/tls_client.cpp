/*
 * Sets up one SSL_CTX for client connections and lets later handshakes resume from its own cache
 * of sessions per server. create ties the client to the context, prepare_resumption ties a server
 * name to a connection, and on_new_session uses both to hand a new session to store. The cache
 * owns one reference to each session it holds, so whatever leaves a queue must be freed.
 */
#include "account/tls_client.hpp"

#include <algorithm>

#include "tunnel/tls_policy.hpp"

namespace zq::win {
namespace {

int client_index() {
  // Registered once per process and shared by all clients; the static makes the first call
  // thread-safe.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The server name a connection was prepared for, owned by the SSL object.
int server_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(ptr);
      });
  return index;
}

}  // namespace

TlsClient::TlsClient() : context_(boost::asio::ssl::context::tls_client) {}

TlsClient::~TlsClient() {
  // A connection may outlive this client and hold the context; a ticket arriving on it then must
  // find no client rather than a freed one.
  SSL_CTX_set_ex_data(context_.native_handle(), client_index(), nullptr);
  for (auto& [server, queue] : sessions_) {
    for (SSL_SESSION* s : queue) SSL_SESSION_free(s);
  }
}

Result<std::shared_ptr<TlsClient>> TlsClient::create(std::string_view roots_pem) {
  std::shared_ptr<TlsClient> client(new TlsClient());
  SSL_CTX* ctx = client->context_.native_handle();
  if (auto policy = tunnel::apply_client_policy(ctx); !policy) return std::move(policy).error();
  boost::system::error_code ec;
  client->context_.add_certificate_authority(
      boost::asio::buffer(roots_pem.data(), roots_pem.size()), ec);
  if (ec) return other_error("tls: trust anchors: " + ec.message());
  SSL_CTX_set_ex_data(ctx, client_index(), client.get());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsClient::on_new_session);
  return client;
}

void TlsClient::prepare_resumption(SSL* ssl, const std::string& server) {
  // Set even when nothing is cached, because on_new_session needs the name to file the session
  // this handshake brings.
  SSL_set_ex_data(ssl, server_index(), new std::string(server));
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(server);
  if (it == sessions_.end() || it->second.empty()) return;
  SSL_SESSION* session = it->second.back();
  // The connection takes its own reference, so the cache can free its one below.
  SSL_set_session(ssl, session);
  // TLS 1.3 tickets are meant for one use each (RFC 8446 appendix C.4).
  if (SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION) {
    it->second.pop_back();
    SSL_SESSION_free(session);
  }
}

std::size_t TlsClient::cached_sessions(const std::string& server) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(server);
  return it == sessions_.end() ? 0 : it->second.size();
}

int TlsClient::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* client = static_cast<TlsClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), client_index()));
  auto* server = static_cast<std::string*>(SSL_get_ex_data(ssl, server_index()));
  // Returning 0 leaves the reference with OpenSSL, which then frees it.
  if (client == nullptr || server == nullptr) return 0;
  client->store(*server, session);
  return 1;  // the cache keeps the reference it was given
}

void TlsClient::store(const std::string& server, SSL_SESSION* session) {
  std::lock_guard lock(mutex_);
  // Moves the server to the recent end; for a new server remove does nothing.
  order_.remove(server);
  order_.push_back(server);
  auto& queue = sessions_[server];
  queue.push_back(session);
  while (queue.size() > SESSIONS_PER_SERVER) {
    SSL_SESSION_free(queue.front());
    queue.pop_front();
  }
  while (order_.size() > MAX_SERVERS) {
    // The lookup succeeds because a name enters order_ and sessions_ together. The server just
    // stored is at the back, so a 33rd server pushes out another one.
    auto oldest = sessions_.find(order_.front());
    for (SSL_SESSION* s : oldest->second) SSL_SESSION_free(s);
    sessions_.erase(oldest);
    order_.pop_front();
  }
}

}  // namespace zq::win
