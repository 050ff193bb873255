#pragma once
// What a carrier needs to reach one relay: the tunnel URL taken apart, where to dial, the TLS
// name and configuration, the HTTP/2 windows, and the cached HTTP/2 connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/semaphore.hpp"
#include "tunnel/h2_connection.hpp"
#include "tunnel/name_lookup.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::tunnel {

// The cached HTTP/2 sender and the async lock that serialises dialling it.
struct SenderSlot {
  rt::Semaphore lock{1};
  std::optional<H2Sender> sender;  // guarded by lock
};

struct CarrierConfig {
  std::string dial_addr;        // host:port that TCP connects to
  rt::Duration dial_timeout{};  // for the TCP connect and, separately, the TLS handshake
  ServerName server_name;       // what TLS sends and checks
  boost::urls::url uri;         // the whole tunnel URL
  TlsClientConfig tls;          // shares the carrier's session cache
  std::shared_ptr<SenderSlot> sender_slot = std::make_shared<SenderSlot>();
  std::uint32_t stream_window = 0;
  std::uint32_t conn_window = 0;
  // Times the dial limits and the HTTP/2 keep-alive; tests put a manual clock here.
  rt::Clock* clock = &rt::SystemClock::instance();
  // Where a dial address's name is looked up: the system's resolver; tests name their own.
  NameLookupSettings name_lookup;

  // The request target parts: scheme (in lower case, as relays expect it), authority (host and
  // any port, no user information) and the path ("/" when the URL has none).
  std::string request_scheme() const;
  std::string request_authority() const;
  std::string request_path() const;
};

// The largest tunnel URL accepted, in bytes.
inline constexpr std::size_t MAX_TUNNEL_URL = 65534;

// Takes the tunnel URL apart; opens nothing and looks nothing up. Errors (kind other), checked in
// this order: the URI parser's own text; "tunnel url must be https://"; "url without host";
// "invalid dns name". `dial`, when given, replaces host:port as the TCP target, unchecked.
Result<CarrierConfig> parse_tunnel_url(std::string_view url, std::optional<std::string_view> dial,
                                       TlsClientConfig tls);

// The cached sender while its connection is open; otherwise dials: TCP (outbound_connect) within
// dial_timeout, TCP_NODELAY, TLS within a fresh dial_timeout, the HTTP/2 handshake, and starts the
// connection task. Concurrent calls on one config wait for each other, so one dial serves all.
boost::asio::awaitable<Result<H2Sender>> acquire_sender(const CarrierConfig& config);

}  // namespace zq::tunnel
