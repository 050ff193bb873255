/*
 * Sets up a polling connection without any network traffic: it builds the config and two channels,
 * starts a detached transport task on one end of each, and returns the opposite ends to the
 * caller.
 */
#include "tunnel/poll_carrier.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "tunnel/poll_transport.hpp"
#include "tunnel/stream_carrier.hpp"
#include "tunnel/tunnel_url.hpp"

namespace zq::tunnel {
namespace asio = boost::asio;

asio::awaitable<Result<CarrierConn>> PollCarrier::connect(std::string url,
                                                          std::optional<std::string> dial) const {
  auto made = make_carrier_config(url, dial, tls_, dial_timeout_, *clock_);
  if (!made) co_return std::move(made).error();
  std::shared_ptr<CarrierConfig> config = std::move(*made);
  // The task gets a const view of the same config object that the caller receives, and shared
  // ownership keeps it alive for both.
  std::shared_ptr<const CarrierConfig> shared = config;

  auto [outgoing_tx, outgoing_rx] = rt::make_channel<Bytes>(CARRIER_CHANNEL_CAPACITY);
  auto [incoming_tx, incoming_rx] = rt::make_channel<Bytes>(CARRIER_CHANNEL_CAPACITY);
  auto session_id = new_poll_session_id();
  if (!session_id) co_return std::move(session_id).error();
  // Spawned last, so an earlier failure leaves no task behind.
  asio::co_spawn(co_await asio::this_coro::executor,
                 poll_transport_task(std::move(*session_id), shared, std::move(outgoing_rx),
                                     std::move(incoming_tx)),
                 asio::detached);
  co_return CarrierConn{std::move(incoming_rx), std::move(outgoing_tx), std::move(config)};
}

}  // namespace zq::tunnel
