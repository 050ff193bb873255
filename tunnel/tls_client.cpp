/*
 * Builds TLS client configurations and runs client handshakes with them. A configuration couples
 * an SSL_CTX, holding policy, trust anchors and ALPN, with a session cache. For each connection,
 * prepare_connection sets the expected peer, attaches the cache key to the SSL object and offers a
 * cached session; tls_connect then runs the handshake under a timeout. New sessions come back
 * through on_new_session, which finds cache and key in OpenSSL's ex-data slots. Both slots must be
 * filled before the handshake, or sessions are not kept.
 */
#include "tunnel/tls_client.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/io_error.hpp"
#include "tunnel/tls_policy.hpp"

namespace zq::tunnel {
namespace asio = boost::asio;

namespace {

// The array need not end in a zero byte: built_in_roots_pem() takes the length from sizeof.
constexpr unsigned char WEB_ROOTS[] = {
#include "tunnel/web_roots_blob.inc"
};

// ALPN wire form: one length-prefixed protocol name.
constexpr unsigned char ALPN_H2[] = {2, 'h', '2'};

// The session cache, owned by the SSL_CTX through this slot: connections keep the SSL_CTX alive
// after the configuration is gone, and a ticket may still arrive on one of them.
using CacheHolder = std::shared_ptr<TlsSessionCache>;
// The index is allocated once per process, on first use. OpenSSL runs the callback when an SSL_CTX
// is freed, also for one that never filled the slot; deleting null is harmless then.
int cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<CacheHolder*>(ptr);
      });
  return index;
}

// The cache key of a connection, owned by its SSL object.
int key_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(ptr);
      });
  return index;
}

// OpenSSL calls this for a new session, under TLS 1.3 when a ticket is read, so possibly several
// times per connection. Returning 1 means the callback keeps the reference it was handed; 0 leaves
// that reference to OpenSSL.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<CacheHolder*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, key_index()));
  if (cache == nullptr || key == nullptr) return 0;
  (*cache)->store(*key, session);
  SSL_SESSION_free(session);  // store() took its own reference
  return 1;
}

// Loads every certificate of a PEM bundle into the context's store; the count loaded. `strict`:
// a block that is not a readable certificate is an error instead of the end of the bundle.
Result<std::size_t> load_anchors(SSL_CTX* ctx, std::string_view pem, bool strict = false) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return other_error(tls_library_text());
  std::size_t count = 0;
  // The end of the bundle is judged by the thread's error queue, so an older error must not be
  // left in it.
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so this one is dropped whether or not the add succeeded.
    X509_free(cert);
    if (ok != 1) {
      BIO_free(bio);
      return other_error(tls_library_text());
    }
    ++count;
  }
  BIO_free(bio);
  // A clean end of the bundle leaves "no start line"; anything else was a broken block.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                       ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  if (strict && !clean_end)
    return invalid_data(fmt::format("unreadable certificate ({})", tls_library_text()));
  // The expected "no start line" must not stay queued, or a later SSL call on this thread could be
  // taken for failed.
  ERR_clear_error();
  return count;
}

}  // namespace

std::string ServerName::text() const {
  if (const auto* name = std::get_if<std::string>(&value)) return *name;
  return std::get<asio::ip::address>(value).to_string();
}

bool has_valid_dns_labels(std::string_view name) {
  // Only one final dot is removed, before the length is measured. "a.." becomes "a.", whose second
  // label is empty, and is refused.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      // The cast matters: isalnum is undefined for the negative values that bytes above 127 have
      // where char is signed.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    if (dot == name.size()) return true;
    start = dot + 1;
  }
}

bool is_valid_dns_name(std::string_view name) {
  if (!has_valid_dns_labels(name)) return false;
  if (name.back() == '.') name.remove_suffix(1);
  // The label check above guarantees that this is not empty. For "localhost" rfind gives npos, and
  // npos + 1 wraps to 0, so the whole name is the last label.
  const std::string_view last = name.substr(name.rfind('.') + 1);
  return !std::all_of(last.begin(), last.end(),
                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

TlsSessionCache::~TlsSessionCache() {
  // Each entry owns one reference, taken in store().
  for (auto& [key, session] : entries_) SSL_SESSION_free(session);
}

// Appends without looking for an older entry, so one server can hold several sessions. With a
// capacity of 32, the 33rd store drops the oldest, whichever server it belongs to. The evicted
// session is freed after the lock is released.
void TlsSessionCache::store(const std::string& server, SSL_SESSION* session) {
  SSL_SESSION_up_ref(session);
  SSL_SESSION* evicted = nullptr;
  {
    std::lock_guard lk(mu_);
    entries_.emplace_back(server, session);
    if (entries_.size() > capacity_) {
      evicted = entries_.front().second;
      entries_.pop_front();
    }
  }
  if (evicted) SSL_SESSION_free(evicted);
}

// Searches from the newest entry back. A TLS 1.3 session leaves the list and its reference goes to
// the caller; an older protocol's session stays for reuse and gets an extra reference. Either way
// the caller frees exactly one.
SSL_SESSION* TlsSessionCache::take(const std::string& server) {
  std::lock_guard lk(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first != server) continue;
    SSL_SESSION* session = it->second;
    if (SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION) {
      // A reverse iterator's base() points one element further on, so it takes next(it).base() to
      // name the entry itself. The erase invalidates `it`, hence the direct return.
      entries_.erase(std::next(it).base());  // single use: the list's reference passes on
    } else {
      SSL_SESSION_up_ref(session);
    }
    return session;
  }
  return nullptr;
}

std::size_t TlsSessionCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::string_view built_in_roots_pem() {
  return {reinterpret_cast<const char*>(WEB_ROOTS), sizeof WEB_ROOTS};
}

// Shared by all the builders. Any failing step returns its error and drops the half-built
// configuration with its context.
Result<TlsClientConfig> make_tls_config(std::string_view roots_pem) {
  TlsClientConfig config;
  config.context_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  config.sessions_ = std::make_shared<TlsSessionCache>(TLS_SESSION_CACHE_SIZE);
  SSL_CTX* ctx = config.context_->native_handle();
  if (auto policy = apply_client_policy(ctx); !policy) return std::move(policy).error();
  auto anchors = load_anchors(ctx, roots_pem);
  if (!anchors) return std::move(anchors).error();
  config.anchors_ = *anchors;
  // Unlike most OpenSSL calls, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ctx, ALPN_H2, sizeof ALPN_H2) != 0)
    return other_error(tls_library_text());
  // The slot owns this heap copy of the shared_ptr, and the callback from cache_index() deletes
  // it. The cache does not point back to the context, so no ownership cycle arises.
  SSL_CTX_set_ex_data(ctx, cache_index(), new CacheHolder(config.sessions_));
  // Client mode is needed for the new-session callback to run; the second flag keeps OpenSSL from
  // also filling its internal cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &on_new_session);
  return config;
}

Result<TlsClientConfig> build_tls_config() { return make_tls_config(built_in_roots_pem()); }

Result<TlsClientConfig> build_tls_config_with_roots(std::string_view roots_pem) {
  return make_tls_config(roots_pem);
}

Result<TlsClientConfig> build_tls_config_with_extra_roots(std::string_view extra_pem) {
  auto config = make_tls_config(built_in_roots_pem());
  if (!config) return config;
  // The context is still private to this function, so adding anchors cannot disturb a running
  // connection. Strict reading makes one broken block fail the whole call, even after good ones.
  auto extra = load_anchors(config->context().native_handle(), extra_pem, true);
  if (!extra) return std::move(extra).error();
  if (*extra == 0) return invalid_data("no certificate");
  config->anchors_ += *extra;
  return config;
}

namespace {

// Server name indication, the name check and a cached session for one connection.
Status prepare_connection(SSL* ssl, const TlsClientConfig& config, const ServerName& server) {
  const std::string key = server.text();
  if (auto peer = expect_peer(ssl, key, !server.is_dns()); !peer) return peer;
  // The SSL object owns the string from here on and frees it through the callback of key_index().
  SSL_set_ex_data(ssl, key_index(), new std::string(key));
  if (SSL_SESSION* session = config.sessions().take(key)) {
    SSL_set_session(ssl, session);
    // SSL_set_session takes its own reference, so the one from take() is released. A TLS 1.3
    // ticket is already gone from the cache by now, even if the handshake then fails.
    SSL_SESSION_free(session);
  }
  return {};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TlsStream>>> tls_connect(asio::ip::tcp::socket socket,
                                                                TlsClientConfig config,
                                                                ServerName server, rt::Clock& clock,
                                                                rt::Duration timeout) {
  auto stream = std::make_unique<TlsStream>(std::move(socket), config.context());
  if (auto st = prepare_connection(stream->native_handle(), config, server); !st)
    co_return st.error();
  auto handshake = [](TlsStream& s) -> asio::awaitable<boost::system::error_code> {
    // as_tuple delivers the error code as a value where use_awaitable alone would throw.
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  // Two layers of result: an empty outer one means the time ran out, otherwise the inner error
  // code tells how the handshake went. On failure the stream is destroyed here, which closes the
  // socket.
  auto done = co_await rt::with_timeout(clock, timeout, handshake(*stream));
  if (!done) co_return Error(ErrorKind::TimedOut, "tls handshake timed out");
  if (*done) co_return tls_error(*done, stream->native_handle());
  co_return std::move(stream);
}

std::string negotiated_alpn(TlsStream& stream) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  // The pointer refers to memory of the SSL object, so the name is copied out. With no protocol
  // selected the length is 0 and the result is empty.
  SSL_get0_alpn_selected(stream.native_handle(), &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace zq::tunnel
