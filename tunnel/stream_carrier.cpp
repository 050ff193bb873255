/*
 * Turns one HTTP/2 exchange into a pair of record channels. connect() builds the config, obtains a
 * request sender and gives the request body the receiving end of the outgoing channel. Once the
 * status is 200, it spawns response_body_task, which fills the incoming channel and owns its
 * sending end until the body ends or fails, or the session lets go.
 */
#include "tunnel/stream_carrier.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proto/record.hpp"
#include "runtime/log.hpp"
#include "tunnel/http_status.hpp"
#include "tunnel/tunnel_url.hpp"

namespace zq::tunnel {
namespace asio = boost::asio;

namespace {
constexpr std::string_view LOG_TARGET = "zq_tunnel::carrier";
}

asio::awaitable<void> response_body_task(H2ResponseBody body, rt::Sender<Bytes> incoming) {
  // Lives across pieces, so a record cut off by the end of one piece is completed by the next.
  proto::RecordBuffer buffer;
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) {
      log::info(LOG_TARGET, "carrier: body error: {}", piece.error().text());
      co_return;
    }
    // The outer result carries a failure; an empty optional inside a good result is the orderly
    // end of the body.
    if (!*piece) {
      log::info(LOG_TARGET, "carrier: body ended by peer");
      co_return;
    }
    buffer.append(**piece);
    // Hands over every complete record before asking for more body. send() waits while the channel
    // is full, so a slow session also slows the reading of the body.
    while (auto record = buffer.pop()) {
      if (!co_await incoming.send(std::move(*record))) co_return;  // the session let go
    }
  }
}

Result<std::shared_ptr<CarrierConfig>> make_carrier_config(std::string_view url,
                                                           const std::optional<std::string>& dial,
                                                           const TlsClientConfig& tls,
                                                           rt::Duration dial_timeout,
                                                           rt::Clock& clock) {
  auto parsed = parse_tunnel_url(url, dial, tls);
  if (!parsed) return std::move(parsed).error();
  auto config = std::make_shared<CarrierConfig>(std::move(*parsed));
  config->dial_timeout = dial_timeout;
  config->stream_window = CARRIER_STREAM_WINDOW;
  config->conn_window = CARRIER_CONN_WINDOW;
  config->clock = &clock;
  return config;
}

asio::awaitable<Result<CarrierConn>> StreamCarrier::connect(std::string url,
                                                            std::optional<std::string> dial) const {
  auto made = make_carrier_config(url, dial, tls_, dial_timeout_, *clock_);
  if (!made) co_return std::move(made).error();
  std::shared_ptr<CarrierConfig> config = std::move(*made);

  // Made before the request because the body takes the receiving end; the sending end goes to the
  // caller in the CarrierConn.
  auto [outgoing_tx, outgoing_rx] = rt::make_channel<Bytes>(CARRIER_CHANNEL_CAPACITY);

  auto sender = co_await acquire_sender(*config);
  if (!sender) co_return std::move(sender).error();

  H2Request request;
  request.scheme = config->request_scheme();
  request.authority = config->request_authority();
  request.path = config->request_path();
  if (config->uri.has_query()) request.path += "?" + std::string(config->uri.encoded_query());
  H2Body body = RecordStreamBody{std::move(outgoing_rx)};
  auto response = co_await sender->send(std::move(request), std::move(body));
  if (!response) co_return std::move(response).error();
  if (response->status != 200) {
    co_return other_error("tunnel request rejected: " + status_text(response->status));
  }

  auto [incoming_tx, incoming_rx] = rt::make_channel<Bytes>(CARRIER_CHANNEL_CAPACITY);
  // On the connection's strand: the body's window goes back without a hand-off per piece.
  auto body_executor = response->body.executor();
  // The executor is read into a local first: the order in which arguments are evaluated is
  // unspecified, so reading it inside this call could touch a body already moved from.
  asio::co_spawn(body_executor,
                 response_body_task(std::move(response->body), std::move(incoming_tx)),
                 asio::detached);
  // The config goes along as the connection's guard, which the session's reader and writer tasks
  // share.
  co_return CarrierConn{std::move(incoming_rx), std::move(outgoing_tx), std::move(config)};
}

}  // namespace zq::tunnel
