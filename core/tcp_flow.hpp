#pragma once
// The task of one TCP connection captured by the stack: it drops the service's own connections
// that came back through the adapter (the loop guard), reads the first bytes when the route can
// depend on a TLS server name or an HTTP host, chooses direct or tunnel (route_choice.hpp), and
// carries the bytes until the connection ends: directly (direct_relay.hpp) or as a multiplexer
// stream over the live session (tunnel_pump.hpp).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/connect_context.hpp"
#include "core/direct_rules.hpp"
#include "core/flow_stream.hpp"
#include "core/link_status.hpp"
#include "runtime/bytes.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace zq::core {

// Reads the first bytes of the application for at most 400 ms in all, while the buffer is empty
// or holds the start of a TLS handshake record that is not complete yet (and is below 4096
// bytes). Nothing when the application ended its data before sending anything.
boost::asio::awaitable<Result<std::optional<Bytes>>> sniff_first_bytes(TcpFlowStream& stream,
                                                                       rt::Clock& clock);

boost::asio::awaitable<void> tcp_flow_task(std::unique_ptr<TcpFlowStream> stream,
                                           std::shared_ptr<LinkStatus> link,
                                           std::shared_ptr<ConnectContext> context,
                                           std::shared_ptr<DirectRules> rules);

}  // namespace zq::core
