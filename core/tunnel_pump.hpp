#pragma once
// The byte copy of a tunnelled TCP flow: the application's connection on one side, a multiplexer
// stream on the other. Two halves run at once inside the flow's task:
//   upload   application -> stream: reads of up to 16384 bytes, each one Data frame at most; the
//            application's end of data becomes a Fin;
//   download stream -> application: chunks written in full, then their credit given back; the
//            peer's Fin shuts the application's receiving side; a closed stream is a reset.
// The pump ends with the first error of either half (the other is abandoned), or without an
// error once both halves have ended.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "core/flow_meter.hpp"
#include "core/flow_stream.hpp"
#include "runtime/error.hpp"
#include "tunnel/mux_stream.hpp"

namespace zq::core {

inline constexpr std::size_t kPumpReadSize = 16384;

// `stream`, `mux` and `counters` must outlive the call. Bytes sent and received are added to
// `counters` as they go.
boost::asio::awaitable<Status> run_tunnel_pump(TcpFlowStream& stream, tunnel::MuxStream& mux,
                                               FlowCounters& counters);

// The halves on their own (the pump runs both).
boost::asio::awaitable<Status> pump_upload(TcpFlowStream& stream, tunnel::MuxSendHalf& send,
                                           FlowCounters& counters);
boost::asio::awaitable<Status> pump_download(TcpFlowStream& stream, tunnel::MuxRecvHalf& recv,
                                             FlowCounters& counters);

}  // namespace zq::core
