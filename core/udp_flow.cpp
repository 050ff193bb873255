/*
 * Relays the datagrams of one captured UDP flow, either through a connected socket of its own or
 * through a multiplexer stream. udp_flow_task picks the route, and the chosen relay runs its
 * directions side by side under first_to_end, so the end of one stops the others. The directions
 * borrow the stream, socket and counters by reference from the coroutine that awaits them, which
 * therefore has to stay suspended until they have all stopped. Failures travel up as Status values
 * and are logged once, at the top.
 */
#include "core/udp_flow.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/connect_loop.hpp"
#include "core/dns_snoop.hpp"
#include "core/flow_meter.hpp"
#include "core/route_choice.hpp"
#include "core/stall_watchdog.hpp"
#include "proto/addr.hpp"
#include "runtime/log.hpp"
#include "tunnel/io_error.hpp"
#include "tunnel/mux_stream.hpp"
#include "tunnel/outbound.hpp"

namespace zq::core {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// With this token a failed operation gives its error code as a value to unpack, where plain
// use_awaitable would throw.
constexpr auto as_values = asio::as_tuple(asio::use_awaitable);

// The first direction to end decides: its status is the relay's. The other is cancelled.
asio::awaitable<Status> first_to_end(asio::awaitable<Status> a, asio::awaitable<Status> b) {
  using namespace asio::experimental::awaitable_operators;
  // A direction that fails returns its error as a value, so it counts as finished and cancels its
  // partner just as a normal end does. The operator resumes only after the cancelled side has
  // stopped too, which keeps the references both hold valid. Index 0 means that a ended first.
  auto r = co_await (std::move(a) || std::move(b));
  co_return r.index() == 0 ? std::move(std::get<0>(r)) : std::move(std::get<1>(r));
}

// ---- direct ----

asio::awaitable<Status> direct_upstream(UdpFlowStream& stream, udp::socket& socket) {
  std::vector<std::uint8_t> buffer(kUdpApplicationBuffer);
  for (;;) {
    auto n = co_await stream.read(buffer);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Status{};
    auto [ec, sent] = co_await socket.async_send(asio::buffer(buffer.data(), *n), as_values);
    if (ec) co_return tunnel::io_error(ec);
  }
}

asio::awaitable<Status> direct_downstream(UdpFlowStream& stream, udp::socket& socket) {
  std::vector<std::uint8_t> buffer(kUdpNetworkBuffer);
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), as_values);
    if (ec) co_return tunnel::io_error(ec);
    // An empty datagram is valid UDP, so n == 0 is passed on here and does not end the loop,
    // unlike a zero read in direct_upstream.
    if (auto written = co_await stream.write(ByteView(buffer).first(n)); !written)
      co_return written;
  }
}

asio::awaitable<Status> direct_udp(UdpFlowStream& stream) {
  const auto& destination = stream.destination();
  const udp::endpoint target(destination.ip.to_asio(), destination.port);
  auto made = tunnel::outbound_udp_socket(co_await asio::this_coro::executor, target);
  if (!made) co_return std::move(made).error();
  udp::socket socket = std::move(*made);
  // Connecting a UDP socket sends nothing. It fixes the peer for the sends and receives that name
  // no address, and makes the system choose the local address examined below.
  auto [ec] = co_await socket.async_connect(target, as_values);
  if (ec) co_return tunnel::io_error(ec);

  boost::system::error_code local_ec;
  const auto local = socket.local_endpoint(local_ec);
  if (!local_ec && rivlet::IpAddress::from_asio(local.address()) == stream.source().ip) {
    zq::log::warn(kEngineLogTarget,
                  "loop: a direct datagram flow to {} went into the tunnel; dropped", destination);
    co_return Status{};
  }
  co_return co_await first_to_end(direct_upstream(stream, socket),
                                  direct_downstream(stream, socket));
}

// ---- tunnel ----

asio::awaitable<Status> tunnel_upstream(UdpFlowStream& stream, tunnel::MuxSendHalf& send,
                                        FlowCounters& counters) {
  std::vector<std::uint8_t> buffer(kUdpApplicationBuffer);
  for (;;) {
    auto n = co_await stream.read(buffer);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Status{};
    // Never waits: a full or closed queue drops the datagram, which still counts as sent.
    tunnel::send_datagram(send, ByteView(buffer).first(*n));
    counters.sent.fetch_add(*n, std::memory_order_relaxed);
  }
}

asio::awaitable<Status> tunnel_datagrams(UdpFlowStream& stream, tunnel::MuxRecvHalf& recv,
                                         FlowCounters& counters, DirectRules& rules,
                                         rt::Clock& clock, bool snoop) {
  for (;;) {
    auto datagram = co_await tunnel::recv_datagram(recv);
    if (!datagram) co_return Status{};
    // The answer is read before it is delivered, so its addresses are already learned when the
    // application opens a flow to one of them.
    if (snoop) snoop_dns_answer(rules, *datagram, clock.now());
    if (auto written = co_await stream.write(*datagram); !written) co_return written;
    counters.received.fetch_add(datagram->size(), std::memory_order_relaxed);
  }
}

// Data items have no place on a datagram stream: they are read and dropped, and the end of the
// queue ends the direction as the datagram queue's end does.
asio::awaitable<Status> discard_stream_data(tunnel::MuxRecvHalf& recv) {
  for (;;) {
    tunnel::StreamRead item = co_await tunnel::stream_recv(recv);
    // An End item is dropped like a chunk. Returning on it would stop the whole flow, because
    // first_to_end cancels the datagram directions as soon as this one finishes.
    if (item.kind == tunnel::StreamRead::Kind::Closed) co_return Status{};
  }
}

asio::awaitable<Status> tunnel_udp(UdpFlowStream& stream, ConnectContext& ctx,
                                   const std::shared_ptr<ConnectContext>& context,
                                   DirectRules& rules) {
  const auto& destination = stream.destination();
  auto session = co_await ensure_tunnel(context);
  if (!session) co_return std::move(session).error();
  auto target = proto::target_from_socket_addr(destination.ip.to_asio(), destination.port,
                                               proto::TargetKind::Udp);
  auto opened = co_await tunnel::open_stream(session->session(), std::move(target));
  if (!opened) co_return std::move(opened).error();
  tunnel::MuxStream mux = std::move(*opened);
  // The meter lives in this coroutine's frame for the whole relay, since two of the directions
  // hold references to its counters.
  auto meter = register_flow_meter(fmt::format("udp {}", destination));
  const bool snoop = should_snoop(destination.port, rules);

  // Nesting the pairs makes three directions race. If the stream closes and discard_stream_data
  // returns first, the inner pair ends, and that in turn cancels tunnel_upstream.
  co_return co_await first_to_end(
      tunnel_upstream(stream, mux.send, *meter->counters),
      first_to_end(tunnel_datagrams(stream, mux.recv, *meter->counters, rules, ctx.clock, snoop),
                   discard_stream_data(mux.recv)));
}

}  // namespace

// The pointers are taken by value so that this frame owns them across every suspension; the relays
// below receive plain references.
asio::awaitable<void> udp_flow_task(std::unique_ptr<UdpFlowStream> stream,
                                    std::shared_ptr<LinkStatus> link,
                                    std::shared_ptr<ConnectContext> context,
                                    std::shared_ptr<DirectRules> rules) {
  link->udp.fetch_add(1);
  const rivlet::SocketAddress destination = stream->destination();
  const Route route = choose_udp_route(*rules, destination.ip.to_asio(), context->clock.now());
  Status result;
  if (route == Route::Direct) {
    result = co_await direct_udp(*stream);
  } else {
    result = co_await tunnel_udp(*stream, *context, context, *rules);
  }
  if (!result) zq::log::debug(kEngineLogTarget, "udp {}: {}", destination, result.error());
  // The stream is destroyed before the count drops, so a flow is counted for as long as its stream
  // exists.
  stream.reset();
  link->udp.fetch_sub(1);
}

}  // namespace zq::core
