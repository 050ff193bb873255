#pragma once
// The application's HTTPS client of the account server. Every call opens its own connection
// (TCP, TLS, HTTP/1.1), sends one request, reads the whole answer and closes; only the TLS
// configuration and its session cache are shared.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "account/tls_client.hpp"
#include "runtime/error.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::win {

// Bounds on each phase of a request so that a silent server cannot hold a call for ever.
struct RequestTimeouts {
  std::chrono::milliseconds connect{15'000};    // name lookup and every connection attempt
  std::chrono::milliseconds handshake{15'000};  // TLS handshake
  std::chrono::milliseconds exchange{60'000};   // writing the request and reading the answer
};

// The largest answer body read into memory.
inline constexpr std::size_t MAX_ANSWER_BODY = 16 * 1024 * 1024;

// A name lookup in place of the system's: the addresses of host and port in the order they are
// to be tried, or an error. Called inline by the request, so it must answer at once.
using NameLookup = std::function<Result<std::vector<boost::asio::ip::tcp::endpoint>>(
    const std::string& host, std::uint16_t port)>;

// The account-server access record; read-only once built and cheap to copy.
struct Backend {
  std::string api_base;    // no surrounding white space, no trailing "/"
  std::string server_key;  // Ed25519 verifying key of the configuration, 64 hex digits
  std::shared_ptr<TlsClient> tls;
  RequestTimeouts timeouts;
  // Tests put their own lookup here; empty means the system's resolver.
  NameLookup lookup;
};

// Builds a Backend; fails when the TLS configuration cannot be built.
Result<Backend> make_backend(std::string_view api_base, std::string_view server_key,
                             std::string_view roots_pem = tunnel::built_in_roots_pem());

// The product's Backend: the built-in base URL and verifying key, the built-in web roots.
Result<Backend> make_default_backend();

// `api_base` as stored: surrounding white space removed, then every trailing "/".
std::string normalize_api_base(std::string_view api_base);

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// An answer with its body parsed as one JSON document (null when it is not one).
struct ApiReply {
  std::uint16_t status = 0;
  nlohmann::json body;
};

// One request to api_base + path. Any status is a reply; failures carry a display text.
boost::asio::awaitable<Result<HttpReply>> http_request(Backend backend, std::string method,
                                                       std::string path,
                                                       std::optional<std::string> token,
                                                       std::optional<nlohmann::json> body);

boost::asio::awaitable<Result<ApiReply>> api_request(Backend backend, std::string method,
                                                     std::string path,
                                                     std::optional<std::string> token,
                                                     std::optional<nlohmann::json> body);

// The JSON text this client sends: compact, object members in ascending byte order of keys,
// invalid UTF-8 in strings replaced.
std::string compact_json(const nlohmann::json& value);

// Whether `host` may be used as a TLS server name (a DNS name under the usual label rules).
bool is_valid_dns_name(std::string_view host);

// The addresses of the name `host` for `port`, from the system's resolver within `timeout`, in
// the order it gives them. Fails with "name lookup timed out" (kind timed out), the resolver's
// text, or "could not resolve to any address".
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_host(
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout);

// The server name and the certificate name check of a TLS connection to `host`: an address is
// checked as one and gets no server name indication (RFC 6066 section 3); a name is sent and
// checked without a final dot, in the subject alternative names only (tunnel/tls_policy.hpp).
Status set_tls_peer(SSL* ssl, const std::string& host, bool is_address);

}  // namespace zq::win
