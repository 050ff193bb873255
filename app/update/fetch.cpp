/*
 * Fetches an address with GET over plain TCP or TLS and follows redirects itself. http_get loops
 * over hops: target_of checks and splits the address, get_once resolves, connects and, for https,
 * does the handshake, and exchange sends the request and collects the answer. Each hop uses a new
 * connection and passes the same address check, so a redirect cannot lead to plain http outside
 * the loopback host. Failures come back as a Result, with timeouts named after the phase they hit.
 * Any final HTTP status, 404 included, is a successful reply that the caller must judge.
 */
#include "app/update/fetch.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account/backend.hpp"
#include "platform/os_error.hpp"
#include "tunnel/tls_policy.hpp"

namespace zq::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Error timed_out(std::string_view phase) {
  return Error(ErrorKind::TimedOut, fmt::format("{} timed out", phase));
}

std::string error_text(const boost::system::error_code& ec) { return platform::os_error_text(ec); }

bool is_loopback_host(const boost::urls::url_view& url) {
  if (url.host_type() == boost::urls::host_type::name) return url.host() == "localhost";
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(url.host_address(), ec);
  return !ec && address.is_loopback();
}

struct Target {
  std::string host_field;  // for the Host header: brackets kept around an IPv6 literal
  std::string host;        // bare name or address
  std::uint16_t port = 0;
  bool tls = false;
  std::string path;  // path and query
  bool literal = false;
};

Result<Target> target_of(std::string_view url_text) {
  auto parsed = boost::urls::parse_absolute_uri(url_text);
  if (!parsed)
    return invalid_input(fmt::format("invalid update address: {}", parsed.error().message()));
  const boost::urls::url_view url = *parsed;
  // The check sits here, not only at the start of a fetch, because http_get calls this function
  // again for each redirect address.
  if (auto allowed = check_update_url(url_text); !allowed) return std::move(allowed).error();
  Target t;
  t.tls = url.scheme_id() == boost::urls::scheme::https;
  t.host_field = url.host();
  t.host = url.host_address();
  t.literal = url.host_type() != boost::urls::host_type::name;
  t.port = t.tls ? 443 : 80;
  if (url.has_port() && !url.port().empty()) {
    if (url.port_number() == 0) return invalid_input("invalid port in update address");
    t.port = url.port_number();
  }
  t.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) t.path += "?" + std::string(url.encoded_query());
  return t;
}

// Writes the request and reads the answer, each read and write bounded by the idle time.
template <class Stream>
asio::awaitable<Result<http::response<http::string_body>>> exchange(Stream& stream,
                                                                    const Target& target,
                                                                    const std::string& accept,
                                                                    const FetchSettings& settings) {
  // The timer belongs to the TCP layer. Reaching it this way lets the same code serve the plain
  // and the TLS stream.
  auto& lowest = beast::get_lowest_layer(stream);
  http::request<http::empty_body> request{http::verb::get, target.path, 11};
  request.set(http::field::host, target.host_field);
  request.set(http::field::accept, accept);
  request.set(http::field::user_agent, "orlune-updater");
  // One connection carries one request; http_get opens another for the next hop.
  request.set(http::field::connection, "close");
  lowest.expires_after(settings.idle);
  auto [write_ec, written] = co_await http::async_write(stream, request, as_tuple_awaitable);
  if (write_ec == beast::error::timeout) co_return timed_out("request");
  if (write_ec) co_return other_error(error_text(write_ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A larger body ends the read with an error instead of filling memory without bound.
  parser.body_limit(settings.max_body);
  while (!parser.is_done()) {
    // The deadline is renewed before each partial read, so it limits silence, not the total time:
    // a slow but steady download may take far longer than settings.idle.
    lowest.expires_after(settings.idle);
    auto [read_ec, read] =
        co_await http::async_read_some(stream, buffer, parser, as_tuple_awaitable);
    if (read_ec == beast::error::timeout) co_return timed_out("answer");
    // A connection that ends before the declared length arrives here as an error, so such a
    // partial body is never returned.
    if (read_ec) co_return other_error(error_text(read_ec));
  }
  // The parser has already seen the end of the message, so the socket is closed at once, without a
  // TLS shutdown exchange.
  lowest.close();
  co_return parser.release();
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Target& target,
                                                            const FetchSettings& settings) {
  std::vector<tcp::endpoint> endpoints;
  // A literal address needs no name lookup and gives exactly one endpoint.
  if (target.literal) {
    endpoints.emplace_back(asio::ip::make_address(target.host), target.port);
    co_return endpoints;
  }
  co_return co_await win::resolve_host(target.host, target.port, settings.connect);
}

asio::awaitable<Result<http::response<http::string_body>>> get_once(const Target& target,
                                                                    const std::string& accept,
                                                                    const FetchSettings& settings) {
  auto endpoints = co_await resolve(target, settings);
  if (!endpoints) co_return std::move(endpoints).error();
  auto executor = co_await asio::this_coro::executor;
  if (!target.tls) {
    beast::tcp_stream stream(executor);
    // One deadline covers the attempts on all the endpoints together, not each of them. exchange
    // replaces it with the idle time afterwards.
    stream.expires_after(settings.connect);
    auto [ec, connected] = co_await stream.async_connect(*endpoints, as_tuple_awaitable);
    if (ec == beast::error::timeout) co_return timed_out("connect");
    if (ec) co_return other_error(error_text(ec));
    co_return co_await exchange(stream, target, accept, settings);
  }
  // Checked only on the https path, so a loopback http address works without a TLS context.
  if (!settings.tls) co_return other_error("no TLS configuration for the updater");
  beast::ssl_stream<beast::tcp_stream> stream(executor, *settings.tls);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(settings.connect);
  auto [ec, connected] = co_await lowest.async_connect(*endpoints, as_tuple_awaitable);
  if (ec == beast::error::timeout) co_return timed_out("connect");
  if (ec) co_return other_error(error_text(ec));
  SSL* ssl = stream.native_handle();
  // The expected peer must be set before the handshake, because the certificate is verified during
  // it.
  if (auto peer = win::set_tls_peer(ssl, target.host, target.literal); !peer)
    co_return std::move(peer).error();
  // The handshake gets a fresh period of settings.connect; without this it would have only what
  // the TCP connect left over.
  lowest.expires_after(settings.connect);
  auto [hs_ec] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple_awaitable);
  if (hs_ec == beast::error::timeout) co_return timed_out("tls handshake");
  if (hs_ec) {
    // The handshake error alone says little about a refused certificate. The verify result holds
    // the actual cause, such as an expired or unknown issuer, and is reported in its place.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return other_error(
          fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    co_return other_error(error_text(hs_ec));
  }
  co_return co_await exchange(stream, target, accept, settings);
}

// Other 3xx answers, such as 300 and 304, are not followed and reach the caller as they are.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The context is shared so that several fetches can use one set of roots. Both the client policy
// and the roots must be applied before a stream is made from it, and a failure in either gives no
// context at all.
Result<std::shared_ptr<asio::ssl::context>> make_update_tls(std::string_view roots_pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (auto policy = tunnel::apply_client_policy(context->native_handle()); !policy)
    return std::move(policy).error();
  boost::system::error_code ec;
  context->add_certificate_authority(asio::buffer(roots_pem.data(), roots_pem.size()), ec);
  if (ec) return other_error(fmt::format("updater trust anchors: {}", ec.message()));
  return context;
}

Status check_update_url(std::string_view url_text) {
  auto parsed = boost::urls::parse_absolute_uri(url_text);
  if (!parsed)
    return invalid_input(fmt::format("invalid update address: {}", parsed.error().message()));
  const boost::urls::url_view url = *parsed;
  // An absolute URI may lack a host entirely, as "mailto:x" does, so parsing alone does not show
  // that there is something to connect to.
  if (!url.has_authority() || url.encoded_host().empty())
    return invalid_input("update address without host");
  if (url.scheme_id() == boost::urls::scheme::https) return {};
  if (url.scheme_id() == boost::urls::scheme::http && is_loopback_host(url)) return {};
  return invalid_input(fmt::format("update address must use https: {}", url_text));
}

// The arguments are taken by value because the coroutine is suspended during network waits, when
// references to a caller's temporaries could dangle.
asio::awaitable<Result<FetchReply>> http_get(std::string url, std::string accept,
                                             FetchSettings settings) {
  for (int redirects = 0;; ++redirects) {
    auto target = target_of(url);
    if (!target) co_return std::move(target).error();
    auto response = co_await get_once(*target, accept, settings);
    if (!response) co_return std::move(response).error();
    const unsigned status = response->result_int();
    const auto location = response->find(http::field::location);
    // A redirect status without a Location header cannot be followed, so it is returned like any
    // other answer.
    if (!is_redirect(status) || location == response->end()) {
      co_return FetchReply{status, std::move(response->body())};
    }
    // The count is of redirects already followed: with max_redirects = 3 up to four requests are
    // sent, and a redirect in the fourth answer is the error.
    if (redirects == settings.max_redirects) co_return other_error("too many redirects");
    // A relative reference is resolved against the address that answered (RFC 3986 section 5).
    auto reference = boost::urls::parse_uri_reference(location->value());
    if (!reference)
      co_return other_error(
          fmt::format("invalid redirect address: {}", reference.error().message()));
    boost::urls::url next(url);
    if (auto resolved = next.resolve(*reference); !resolved) {
      co_return other_error(
          fmt::format("invalid redirect address: {}", resolved.error().message()));
    }
    // A fragment is not sent to a server, and parse_absolute_uri in the next round would reject an
    // address that still has one.
    next.remove_fragment();
    url = std::string(next.buffer());
  }
}

std::string status_with_reason(unsigned status) {
  // The registered reason phrases (RFC 9110 section 15 and the IANA status code registry).
  static constexpr std::pair<unsigned, std::string_view> PHRASES[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : PHRASES) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  // A code outside the table still gives a readable text: 299 becomes "299 <unknown status code>".
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace zq::app
