#pragma once
// A TCP flow that goes around the tunnel: a connection of the service's own to the flow's
// destination through the physical interface (outbound_connect_addr, which records its local port
// for the loop guard), the sniffed bytes first, then a copy both ways until both directions have
// ended. A connection that came out on the flow's own source address went into the adapter after
// all (the socket hook did not hold); it is dropped with a warning instead of looping.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "core/flow_stream.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::core {

inline constexpr std::size_t kDirectCopyBuffer = 8192;

// `stream` and `sniffed` must outlive the call.
boost::asio::awaitable<Status> direct_tcp(TcpFlowStream& stream, ByteView sniffed);

}  // namespace zq::core
