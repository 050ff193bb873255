/*
 * Turns a tunnel URL into a CarrierConfig and, from that, into an HTTP/2 sender. parse_tunnel_url
 * is pure text work: it narrows the authority down to host, port and TLS name and returns at the
 * first problem. acquire_sender then dials layer by layer, from TCP over TLS to HTTP/2. Copies of
 * a config share one sender_slot, whose lock makes callers take turns, so whoever waited can reuse
 * the connection just dialled.
 */
#include "tunnel/tunnel_url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "tunnel/io_error.hpp"
#include "tunnel/on_strand.hpp"
#include "tunnel/outbound.hpp"

namespace zq::tunnel {
namespace asio = boost::asio;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string CarrierConfig::request_scheme() const {
  std::string scheme(uri.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

std::string CarrierConfig::request_authority() const {
  return std::string(uri.encoded_host_and_port());
}

std::string CarrierConfig::request_path() const {
  const std::string path(uri.encoded_path());
  return path.empty() ? "/" : path;
}

namespace {

// The port in what follows the host (":8443"), 443 when none is given; nullopt when it is not a
// number up to 65535.
std::optional<std::uint32_t> port_after_host(std::string_view rest) {
  // A lone ":" counts as no port, so "relay:" gets 443 as well.
  if (rest.size() <= 1 || rest.front() != ':') return 443;
  std::uint32_t port = 0;
  for (char c : rest.substr(1)) {
    // Testing before the multiplication keeps port at 655359 or less, however many digits follow,
    // so it cannot overflow. A value such as 65536 that is reached with the last digit is caught
    // after the loop.
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

}  // namespace

Result<CarrierConfig> parse_tunnel_url(std::string_view url, std::optional<std::string_view> dial,
                                       TlsClientConfig tls) {
  // 1. A URI at all.
  if (url.empty()) return other_error("empty string");
  if (url.size() > MAX_TUNNEL_URL) return other_error("uri too long");
  // This parser also accepts relative references such as "/path", so scheme and authority need
  // their own checks below.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return other_error("invalid uri: " + parsed.error().message());
  const boost::urls::url_view view = *parsed;

  // 2. https only, in any letter case.
  if (!view.has_scheme() || !iequals(view.scheme(), "https"))
    return other_error("tunnel url must be https://");

  // 3. An authority that is not empty.
  if (!view.has_authority() || view.encoded_authority().empty())
    return other_error("url without host");

  // 4. The host: after any user information, an IPv6 literal with its brackets, else up to ':'.
  std::string_view authority = view.encoded_authority();
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view rest;
  // The colons inside an IPv6 literal would end the host too early, so the bracket decides:
  // "u@[::1]:8443" gives host "[::1]" and rest ":8443".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  rest = authority.substr(host.size());
  if (host.empty()) return other_error("url without host");

  // 5. The explicit port, else 443.
  const auto port = port_after_host(rest);
  if (!port) return other_error("invalid port");

  CarrierConfig config;
  // 6. Where TCP goes.
  config.dial_addr = dial ? std::string(*dial) : std::string(host) + ":" + std::to_string(*port);

  // 7. The TLS name: a DNS name, else an IP address.
  std::string bare(host);
  // The brackets had to stay in dial_addr ("[::1]:443"), but make_address takes the address
  // without them.
  if (!bare.empty() && bare.front() == '[') bare.erase(0, 1);
  if (!bare.empty() && bare.back() == ']') bare.pop_back();
  if (is_valid_dns_name(bare)) {
    config.server_name.value = bare;
  } else {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(bare, ec);
    if (ec) return other_error("invalid dns name");
    config.server_name.value = ip;
  }

  // 8. The rest.
  config.uri = boost::urls::url(view);
  config.tls = std::move(tls);
  return config;
}

namespace {

asio::awaitable<Result<H2Sender>> acquire_on_strand(const CarrierConfig& config) {
  // Shares ownership of the slot, so it outlives the suspensions below. The config itself is only
  // a reference and must stay alive until the dial ends.
  auto slot = config.sender_slot;
  auto permit = co_await slot->lock.acquire(1);
  if (!permit) co_return other_error("carrier configuration closed");
  // Looked at only with the permit in hand: a caller that waited out another's dial finds the new
  // sender here and skips its own.
  if (slot->sender && !slot->sender->is_closed()) co_return *slot->sender;

  rt::Clock& clock = *config.clock;
  auto socket = co_await rt::with_timeout(clock, config.dial_timeout,
                                          outbound_connect(config.dial_addr, config.name_lookup));
  // Two layers of result: an empty outer one means the time ran out, while the inner one carries
  // the connect's own error.
  if (!socket) co_return Error(ErrorKind::TimedOut, "connect timed out");
  if (!*socket) co_return std::move(*socket).error();

  boost::system::error_code ec;
  (*socket)->set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return io_error(ec);

  auto tls = co_await tls_connect(std::move(**socket), config.tls, config.server_name, clock,
                                  config.dial_timeout);
  if (!tls) co_return std::move(tls).error();

  auto h2 = H2Connection::handshake(
      std::move(*tls), carrier_http2_builder(config.stream_window, config.conn_window), clock);
  if (!h2) co_return std::move(h2).error();
  spawn_http2_connection_task(std::move(h2->second));
  // Stored only once every layer is up, so a failed dial leaves the slot as it was and the next
  // call tries again.
  slot->sender = h2->first;
  co_return std::move(h2->first);
}

}  // namespace

asio::awaitable<Result<H2Sender>> acquire_sender(const CarrierConfig& config) {
  // The dial limits race their operations with `||`: keep both on one strand.
  co_return co_await on_own_strand(acquire_on_strand(config));
}

}  // namespace zq::tunnel
