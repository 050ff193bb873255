/*
 * Takes one TCP flow from its start to its end: it counts the flow, drops it if it is our own
 * traffic looping back, may read its first bytes to learn a host name, and relays it directly or
 * through the tunnel. Bytes read for sniffing are gone from the stream, so they are handed to the
 * chosen route along with it. Errors come back as a Status and end up in one debug line in
 * tcp_flow_task, which owns the stream.
 */
#include "core/tcp_flow.hpp"

#include <optional>
#include <string>

#include "core/connect_loop.hpp"
#include "core/direct_relay.hpp"
#include "core/flow_meter.hpp"
#include "core/route_choice.hpp"
#include "core/sniff.hpp"
#include "core/stall_watchdog.hpp"
#include "core/tunnel_pump.hpp"
#include "proto/addr.hpp"
#include "runtime/log.hpp"
#include "tunnel/mux_stream.hpp"
#include "tunnel/outbound.hpp"

namespace zq::core {

namespace asio = boost::asio;

namespace {

asio::awaitable<Status> tunnel_tcp(TcpFlowStream& stream, const Bytes& sniffed,
                                   const std::optional<std::string>& name,
                                   const std::shared_ptr<ConnectContext>& context) {
  const auto& destination = stream.destination();
  // Registered before waiting for the tunnel, so the flow already has its meter while a connection
  // is being made.
  auto meter = register_flow_meter(
      fmt::format("tcp {}{}", destination, name ? fmt::format(" {}", *name) : std::string()));

  auto session = co_await ensure_tunnel(context);
  if (!session) co_return std::move(session).error();
  // The relay is given the destination address; the sniffed name only labels the meter here.
  auto target = proto::target_from_socket_addr(destination.ip.to_asio(), destination.port,
                                               proto::TargetKind::Tcp);
  auto opened = co_await tunnel::open_stream(session->session(), std::move(target));
  if (!opened) co_return std::move(opened).error();
  tunnel::MuxStream mux = std::move(*opened);

  // These bytes must go out before the pump starts, or the server would see later data first. They
  // are added to the meter here, once the write has succeeded.
  if (!sniffed.empty()) {
    auto sent = co_await tunnel::stream_write_all(mux.send, sniffed);
    if (!sent) co_return sent;
    meter->counters->sent.fetch_add(sniffed.size(), std::memory_order_relaxed);
  }
  // The halves go with `mux` at the end, which queues the stream's Close while the session has it.
  co_return co_await run_tunnel_pump(stream, mux, *meter->counters);
}

asio::awaitable<Status> route_flow(TcpFlowStream& stream, ConnectContext& ctx,
                                   const std::shared_ptr<ConnectContext>& context,
                                   DirectRules& rules) {
  const auto& destination = stream.destination();
  // Checked before anything is read or connected: sending our own connection through the tunnel
  // again would feed the tunnel with itself.
  if (tunnel::is_own_port(stream.source().port)) {
    zq::log::warn(kEngineLogTarget,
                  "loop: our own connection to {} came back through the tunnel; dropped",
                  destination);
    co_return Status{};
  }

  const bool address_direct = is_direct_address(rules, destination.ip.to_asio(), ctx.clock.now());
  Bytes sniffed;
  if (should_sniff(address_direct, rules)) {
    auto first = co_await sniff_first_bytes(stream, ctx.clock);
    if (!first) co_return std::move(first).error();
    if (!*first) co_return Status{};  // closed before sending anything: no connection is made
    sniffed = std::move(**first);
  }

  // Without sniffing, or when the application stayed silent, `sniffed` is empty; both parsers then
  // return nothing and the route is chosen without a name.
  std::optional<std::string> name = sniff_tls_server_name(sniffed);
  if (!name) name = sniff_http_host(sniffed);

  if (choose_tcp_route(address_direct, name, rules) == Route::Direct) {
    co_return co_await direct_tcp(stream, sniffed);
  }
  co_return co_await tunnel_tcp(stream, sniffed, name, context);
}

}  // namespace

asio::awaitable<Result<std::optional<Bytes>>> sniff_first_bytes(TcpFlowStream& stream,
                                                                rt::Clock& clock) {
  // One deadline covers all reads: if the first returns after 150 ms, the next has 250 ms left.
  // Reaching it is no error; the caller gets what has arrived, possibly an empty buffer, which
  // differs from the empty optional that stands for a closed stream.
  const rt::TimePoint deadline = clock.now() + kSniffDeadline;
  Bytes sniffed;
  std::vector<std::uint8_t> buffer(kSniffLimit);
  while (sniffed.empty() || !sniff_complete(sniffed)) {
    const rt::TimePoint now = clock.now();
    if (now >= deadline) break;
    // A read cut off by the deadline takes no bytes with it.
    auto read = co_await rt::with_timeout(clock, deadline - now, stream.read(buffer));
    if (!read) break;
    if (!*read) co_return std::move(*read).error();
    if (**read == 0) co_return std::optional<Bytes>();
    // The buffer can pass kSniffLimit, since a full read may follow an incomplete record: 4095
    // bytes plus 4096 make 8191 at most.
    sniffed.insert(sniffed.end(), buffer.begin(),
                   buffer.begin() + static_cast<std::ptrdiff_t>(**read));
  }
  co_return std::optional<Bytes>(std::move(sniffed));
}

asio::awaitable<void> tcp_flow_task(std::unique_ptr<TcpFlowStream> stream,
                                    std::shared_ptr<LinkStatus> link,
                                    std::shared_ptr<ConnectContext> context,
                                    std::shared_ptr<DirectRules> rules) {
  // The stall watchdog reads this count and reports stalls only while it isn't zero, so each
  // increment needs the matching decrement at the end.
  link->tcp.fetch_add(1);
  // Copied because the stream is destroyed before the log lines below use the address.
  const rivlet::SocketAddress destination = stream->destination();
  Status result = co_await route_flow(*stream, *context, context, *rules);
  // Destroys the stream before the count drops, so a flow is counted for as long as its stream
  // exists.
  stream.reset();
  if (result) {
    zq::log::debug(kEngineLogTarget, "tcp {}: done", destination);
  } else {
    zq::log::debug(kEngineLogTarget, "tcp {}: {}", destination, result.error());
  }
  link->tcp.fetch_sub(1);
}

}  // namespace zq::core
