/*
 * Carries one HTTPS request from URL text to parsed answer. http_request parses the URL, builds
 * and checks the message, finds the addresses, connects, does the TLS handshake, then writes and
 * reads, each network phase under a time limit. The first failing step ends the call with its own
 * error text, while an HTTP status of any value counts as a reply. api_request adds JSON parsing
 * on top, and the Backend record supplies the base URL, TLS client, limits and optional lookup.
 */
#include "account/backend.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "account/account_settings.hpp"
#include "account/app_version.hpp"
#include "platform/os_error.hpp"
#include "runtime/clock.hpp"
#include "runtime/json_text.hpp"
#include "runtime/unicode_space.hpp"
#include "tunnel/name_lookup.hpp"
#include "tunnel/tls_policy.hpp"

namespace zq::win {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Hands the error code back as a value instead of throwing, so each phase below can turn it into
// its own text.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7f can have.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The method goes into the request line as given, so a blank or line break in it would break up
// that line. An empty method is refused too.
bool is_valid_method(std::string_view method) {
  return !method.empty() &&
         std::all_of(method.begin(), method.end(), [](char c) { return is_tchar(c); });
}

// Visible ASCII, blanks, tabs and bytes above 0x7f; no other control character.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

Error timed_out(std::string_view phase) {
  return Error(ErrorKind::TimedOut, std::string(phase) + " timed out");
}

// The TLS layer's text; a failed certificate check names its reason.
std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl) {
  // The error code alone only says that the handshake failed; the verify result kept in the SSL
  // object tells why the certificate was refused.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return ec.message();
}

}  // namespace

// White space goes first, then the slashes, so " host/api// " becomes "host/api". Text of only
// blanks or only slashes gives an empty string. Paths are appended directly to the result, so they
// bring their own leading slash.
std::string normalize_api_base(std::string_view api_base) {
  const auto begin = api_base.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = api_base.find_last_not_of(" \t\r\n\f\v");
  std::string_view trimmed = api_base.substr(begin, end - begin + 1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

Result<Backend> make_backend(std::string_view api_base, std::string_view server_key,
                             std::string_view roots_pem) {
  // The only step that can fail comes first, so no partly filled record is ever returned.
  auto tls = TlsClient::create(roots_pem);
  if (!tls) return std::move(tls).error();
  Backend backend;
  backend.api_base = normalize_api_base(api_base);
  backend.server_key = std::string(rt::trim_space(server_key));
  backend.tls = std::move(*tls);
  return backend;
}

Result<Backend> make_default_backend() {
  return make_backend(settings::API_BASE, settings::SERVER_KEY, tunnel::built_in_roots_pem());
}

// With the default strict handler, dump would throw on invalid UTF-8; here the bad bytes become
// U+FFFD. The indent of -1 selects the compact form.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_valid_dns_name(std::string_view host) { return tunnel::has_valid_dns_labels(host); }

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_host(
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  // The time limit cancels the lookup itself: nothing keeps running behind the answer.
  auto found = co_await rt::with_timeout(rt::SystemClock::instance(), timeout,
                                         tunnel::lookup_host(std::move(host), port));
  // The result has two layers: the outer one is empty when time ran out, the inner one holds the
  // resolver's error or the list. An empty list is an error as well, so a caller that gets a list
  // can count on at least one address.
  if (!found) co_return timed_out("name lookup");
  if (!*found) co_return other_error(found->error().text());
  if ((*found)->empty()) co_return other_error("could not resolve to any address");
  co_return std::move(**found);
}

// A fully qualified "example.org." is presented and checked as "example.org", because certificates
// carry names without the final dot. Address text is passed on unchanged.
Status set_tls_peer(SSL* ssl, const std::string& host, bool is_address) {
  std::string name = host;
  if (!is_address && !name.empty() && name.back() == '.') name.pop_back();
  return tunnel::expect_peer(ssl, name, is_address);
}

namespace {

// The request of `method` to `url`, with the token and the JSON body when given; fails when a
// value is one that HTTP does not allow.
Result<http::request<http::string_body>> build_request(const boost::urls::url_view& url,
                                                       const std::string& host_field,
                                                       const std::string& method,
                                                       const std::optional<std::string>& token,
                                                       const std::optional<nlohmann::json>& body) {
  if (!is_valid_method(method)) return invalid_input("invalid HTTP method");
  // The path and query keep their percent-encoding, since decoding could change their meaning or
  // put blanks into the request line. An empty path with the query "a=1" becomes "/?a=1"; a
  // fragment is not sent.
  std::string target = std::string(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.insert("host", host_field);
  request.insert("x-app-version", app_version());
  if (token) request.insert("authorization", "Bearer " + *token);
  if (body) {
    request.insert("content-type", "application/json");
    request.body() = compact_json(*body);
  }
  // Runs after the host, version and token are in place, so it covers each value that comes from
  // outside this function. A line break in a token would otherwise end its header field early. The
  // length added below consists of digits only.
  for (const auto& field : request) {
    if (!is_valid_header_value(field.value())) return invalid_input("invalid HTTP header value");
  }
  // A given body always gets a length, since even JSON null is written as four characters. A
  // request without a body carries no length field.
  if (!request.body().empty()) {
    request.insert("content-length", std::to_string(request.body().size()));
  }
  return request;
}

// The error of a failed TLS handshake.
Error handshake_error(const boost::system::error_code& ec, SSL* ssl) {
  // The timeout and a closed connection are sorted out first, as neither has a certificate reason
  // to report. Only errors of the TLS library consult the verify result; the rest are socket
  // errors with the system's text.
  if (ec == beast::error::timeout) return timed_out("tls handshake");
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return other_error("tls handshake eof");
  }
  if (ec.category() == asio::error::get_ssl_category()) return other_error(tls_error_text(ec, ssl));
  return other_error(platform::os_error_text(ec));
}

}  // namespace

asio::awaitable<Result<HttpReply>> http_request(Backend backend, std::string method,
                                                std::string path, std::optional<std::string> token,
                                                std::optional<nlohmann::json> body) {
  // 1-3: the URL, its host and port. The scheme is not looked at: the connection is always TLS.
  const std::string url_text = backend.api_base + path;
  // The parsed URL is a view into url_text, so that string has to stay alive and unchanged while
  // url is in use.
  auto parsed = boost::urls::parse_absolute_uri(url_text);
  if (!parsed) co_return invalid_input(parsed.error().message());
  const boost::urls::url_view url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) {
    co_return invalid_input("api base without host");
  }
  const std::string host_field = url.host();    // brackets kept around an IPv6 literal
  const std::string host = url.host_address();  // the bare name or address
  std::uint16_t port = 443;
  // "host:" with nothing after the colon keeps 443.
  if (url.has_port() && !url.port().empty()) {
    // port_number() gives 0 for a number that does not fit 16 bits, so "70000" is told apart from
    // a written "0" by comparing the text.
    if (url.port_number() == 0 && url.port() != "0") co_return invalid_input("invalid port");
    port = url.port_number();
  }

  // The request is built and checked before any connection is made, so a value that HTTP does
  // not allow never reaches the wire.
  auto built = build_request(url, host_field, method, token, body);
  if (!built) co_return std::move(built).error();
  http::request<http::string_body> request = std::move(*built);

  auto executor = co_await asio::this_coro::executor;
  // The coroutine holds backend by value, which keeps the shared TLS client alive for the whole
  // connection.
  beast::ssl_stream<beast::tcp_stream> stream(executor, backend.tls->context());
  // Deadlines and the final close belong to the TCP stream beneath the TLS layer, so they are set
  // through this reference.
  auto& lowest = beast::get_lowest_layer(stream);

  // 4: the addresses, tried in the order the lookup gives them.
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  // A host counts as an address only if the address parser and the URL parser agree; anything else
  // goes through a lookup. The flag later decides on the server name and the kind of certificate
  // check as well.
  const bool is_address = !ec && url.host_type() != boost::urls::host_type::name;
  std::vector<tcp::endpoint> endpoints;
  if (is_address) {
    endpoints.emplace_back(literal, port);
  } else if (backend.lookup) {
    auto found = backend.lookup(host, port);
    if (!found) co_return std::move(found).error();
    endpoints = std::move(*found);
    if (endpoints.empty()) co_return other_error("could not resolve to any address");
  } else {
    auto found = co_await resolve_host(host, port, backend.timeouts.connect);
    if (!found) co_return std::move(found).error();
    endpoints = std::move(*found);
  }
  // One deadline spans the attempts on all endpoints together. The system lookup above had its own
  // limit of the same length, so with the default 15 s up to 30 s can pass before the handshake
  // starts.
  lowest.expires_after(backend.timeouts.connect);
  auto [connect_ec, connected] = co_await lowest.async_connect(endpoints, as_tuple_awaitable);
  if (connect_ec == beast::error::timeout) co_return timed_out("connect");
  if (connect_ec) co_return other_error(platform::os_error_text(connect_ec));

  // 5: TLS, with the host as server name (no SNI for an address, as RFC 6066 section 3 says).
  SSL* ssl = stream.native_handle();
  if (!is_address && !is_valid_dns_name(host)) co_return invalid_input("invalid dns name");
  // Must come before the handshake: the server name travels in the first TLS message, and the
  // certificate is checked against the expected peer while the handshake runs.
  if (auto peer = set_tls_peer(ssl, host, is_address); !peer) co_return std::move(peer).error();
  // The label joins host and port, such as "example.org:443", so that two servers on one host have
  // separate labels.
  backend.tls->prepare_resumption(ssl, host + ":" + std::to_string(port));
  lowest.expires_after(backend.timeouts.handshake);
  auto [handshake_ec] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple_awaitable);
  if (handshake_ec) co_return handshake_error(handshake_ec, ssl);

  // 7-9: one request, the whole answer; redirects are answers like any other.
  lowest.expires_after(backend.timeouts.exchange);
  // The exchange deadline is set once and not renewed before the read. If writing takes 20 s of
  // the default 60 s, 40 s remain for the answer.
  auto [write_ec, written] = co_await http::async_write(stream, request, as_tuple_awaitable);
  if (write_ec == beast::error::timeout) co_return timed_out("request");
  if (write_ec) co_return other_error(write_ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Set before reading starts; a longer body ends the read with an error instead of a truncated
  // answer.
  parser.body_limit(MAX_ANSWER_BODY);
  // An answer to HEAD may state a content length yet has no body. Without this the parser would
  // wait for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
  if (read_ec == beast::error::timeout) co_return timed_out("answer");
  if (read_ec) co_return other_error(read_ec.message());

  // 10: the connection is not reused; closing the socket is enough.
  lowest.close();
  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  co_return reply;
}

asio::awaitable<Result<ApiReply>> api_request(Backend backend, std::string method, std::string path,
                                              std::optional<std::string> token,
                                              std::optional<nlohmann::json> body) {
  auto reply = co_await http_request(std::move(backend), std::move(method), std::move(path),
                                     std::move(token), std::move(body));
  if (!reply) co_return std::move(reply).error();
  auto document = rt::parse_json(reply->body);
  // A body that is not JSON is no failure here: a 502 with an HTML page becomes status 502 with a
  // null body, and the caller still sees the status.
  co_return ApiReply{reply->status, document ? std::move(*document) : nlohmann::json()};
}

}  // namespace zq::win
