#pragma once
// The poll carrier: a session's records in short POST requests (see poll_transport.hpp). Its
// connect opens nothing: the transport task dials on its first request, and failures show up as
// failed requests and, above, as the handshake's wait running out.

#include <string_view>

#include "runtime/clock.hpp"
#include "tunnel/carrier.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::tunnel {

class PollCarrier final : public Carrier {
 public:
  PollCarrier(TlsClientConfig tls, rt::Duration dial_timeout,
              rt::Clock& clock = rt::SystemClock::instance())
      : tls_(std::move(tls)), dial_timeout_(dial_timeout), clock_(&clock) {}

  // Fails only on a bad tunnel URL (or no random source for the session id).
  boost::asio::awaitable<Result<CarrierConn>> connect(
      std::string url, std::optional<std::string> dial) const override;
  std::string_view name() const override { return "poll"; }

 private:
  TlsClientConfig tls_;
  rt::Duration dial_timeout_;
  rt::Clock* clock_;
};

}  // namespace zq::tunnel
