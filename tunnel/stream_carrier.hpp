#pragma once
// The stream carrier: a whole session in one long-lived HTTP/2 POST. The request body carries the
// client's records to the relay as they are sent; the response body carries the relay's records.
// Each connect dials its own TCP, TLS and HTTP/2 connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "tunnel/carrier.hpp"
#include "tunnel/h2_connection.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::tunnel {

// HTTP/2 windows both carriers ask for.
inline constexpr std::uint32_t CARRIER_STREAM_WINDOW = 1048576;
inline constexpr std::uint32_t CARRIER_CONN_WINDOW = 2097152;
// Capacity of each of a carrier connection's two channels.
inline constexpr std::size_t CARRIER_CHANNEL_CAPACITY = 8;

struct CarrierConfig;

// What both carriers connect with for `url`: the parsed tunnel URL (its errors as
// parse_tunnel_url gives them), the dial limit, the HTTP/2 windows above and `clock`.
Result<std::shared_ptr<CarrierConfig>> make_carrier_config(std::string_view url,
                                                           const std::optional<std::string>& dial,
                                                           const TlsClientConfig& tls,
                                                           rt::Duration dial_timeout,
                                                           rt::Clock& clock);

class StreamCarrier final : public Carrier {
 public:
  // `clock` times the dial limits and the HTTP/2 keep-alive; it must outlive every connection.
  StreamCarrier(TlsClientConfig tls, rt::Duration dial_timeout,
                rt::Clock& clock = rt::SystemClock::instance())
      : tls_(std::move(tls)), dial_timeout_(dial_timeout), clock_(&clock) {}

  // Fails with the URL's error, the dial's or TLS's error, the HTTP/2 client's text (kind other),
  // or "tunnel request rejected: {status} {reason}" for any status but 200.
  boost::asio::awaitable<Result<CarrierConn>> connect(
      std::string url, std::optional<std::string> dial) const override;
  std::string_view name() const override { return "openssl"; }

 private:
  TlsClientConfig tls_;
  rt::Duration dial_timeout_;
  rt::Clock* clock_;
};

// Reads the relay's records out of a response body into `incoming` until the body ends (logged
// "carrier: body ended by peer"), fails ("carrier: body error: {}"), or the session has dropped
// `incoming` (silently). A record may span pieces; a piece may hold many records.
boost::asio::awaitable<void> response_body_task(H2ResponseBody body, rt::Sender<Bytes> incoming);

}  // namespace zq::tunnel
