/*
 * Runs the accepting end of a session: one coroutine takes streams and starts a detached handler
 * for each, so a slow handler does not delay the next accept. The echo and the sink read a byte
 * stream chunk by chunk and return each chunk's credit once they are done with it. Returning from
 * a handler destroys the MuxStream it was given.
 */
#include "tunnel/mux_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zq::tunnel {

namespace {

// Shares ownership of the counter, since the loop may still be running when the MuxPeer is gone.
asio::awaitable<void> accept_loop(std::shared_ptr<Session> session, MuxPeer::StreamHandler handler,
                                  std::shared_ptr<std::atomic<std::size_t>> accepted) {
  while (auto next = co_await accept_stream(session)) {
    accepted->fetch_add(1);
    asio::co_spawn(session->executor(), handler(std::move(next->stream), std::move(next->target)),
                   asio::detached);
  }
}

}  // namespace

MuxPeer::MuxPeer(const asio::any_io_executor& executor, rt::Clock& clock,
                 proto::noise::TransportState transport, CarrierConn conn, StreamHandler handler)
    : handle_(start_session(executor, clock, std::move(transport), std::move(conn),
                            SessionOptions{SessionRole::Relay, false})),
      accepted_(std::make_shared<std::atomic<std::size_t>>(0)) {
  asio::co_spawn(executor, accept_loop(handle_.session(), std::move(handler), accepted_),
                 asio::detached);
}

asio::awaitable<void> echo_stream(MuxStream stream, proto::Target target) {
  if (target.kind == proto::TargetKind::Udp) {
    while (auto datagram = co_await recv_datagram(stream.recv))
      send_datagram(stream.send, *datagram);
    co_return;
  }
  for (;;) {
    StreamRead read = co_await stream_recv(stream.recv);
    if (read.kind == StreamRead::Kind::Closed) co_return;
    if (read.kind == StreamRead::Kind::End) {
      // Each earlier chunk's write has completed by now, so the Fin is queued after the data.
      proto::Frame fin{proto::FrameKind::Fin, stream.send.id(), {}};
      (void)co_await queue_data_frame(stream.send, std::move(fin));
      co_return;
    }
    if (!co_await stream_write_all(stream.send, read.data)) co_return;
    // Credit goes back only after the echo was written, so a stalled echo slows the peer instead
    // of letting chunks pile up.
    if (!co_await return_credit(stream.recv, read.data.size())) co_return;
  }
}

MuxPeer::StreamHandler sink_handler(std::shared_ptr<std::atomic<std::uint64_t>> total) {
  return [total = std::move(total)](MuxStream stream, proto::Target) -> asio::awaitable<void> {
    for (;;) {
      StreamRead read = co_await stream_recv(stream.recv);
      // End and Closed both stop the sink, and no Fin is sent in answer.
      if (read.kind != StreamRead::Kind::Chunk) co_return;
      total->fetch_add(read.data.size(), std::memory_order_relaxed);
      // Without this the peer would stall once its initial window of 524288 bytes was used up.
      if (!co_await return_credit(stream.recv, read.data.size())) co_return;
    }
  };
}

}  // namespace zq::tunnel
