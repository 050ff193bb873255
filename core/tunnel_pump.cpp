/*
 * Each direction is a loop that finishes writing one piece before it reads the next, so a slow
 * receiver holds back its own sender and little data is in hand at once. Bytes are counted only
 * after their write succeeded. Both loops report how they ended as a Status, and run_both_halves
 * turns the two into the result of the pump.
 */
#include "core/tunnel_pump.hpp"

#include <vector>

#include "core/both_halves.hpp"

namespace zq::core {

namespace asio = boost::asio;

asio::awaitable<Status> pump_upload(TcpFlowStream& stream, tunnel::MuxSendHalf& send,
                                    FlowCounters& counters) {
  std::vector<std::uint8_t> buffer(kPumpReadSize);
  for (;;) {
    auto n = co_await stream.read(buffer);
    if (!n) co_return std::move(n).error();
    if (*n == 0) {
      // Earlier reads were written in full before this point, so the Fin follows the data. Only
      // the upload ends here.
      proto::Frame fin{proto::FrameKind::Fin, send.id(), {}};
      co_return co_await tunnel::queue_data_frame(send, std::move(fin));
    }
    auto sent = co_await tunnel::stream_write_all(send, ByteView(buffer).first(*n));
    if (!sent) co_return sent;
    counters.sent.fetch_add(*n, std::memory_order_relaxed);
  }
}

asio::awaitable<Status> pump_download(TcpFlowStream& stream, tunnel::MuxRecvHalf& recv,
                                      FlowCounters& counters) {
  for (;;) {
    // stream_recv takes the chunk's bytes out of RX_QUEUED as it hands them over.
    tunnel::StreamRead item = co_await tunnel::stream_recv(recv);
    switch (item.kind) {
      case tunnel::StreamRead::Kind::Chunk: {
        const std::size_t length = item.data.size();
        auto written = co_await write_all(stream, item.data);
        if (!written) co_return written;
        counters.received.fetch_add(length, std::memory_order_relaxed);
        // Credit goes back only after the application has taken the bytes: a written chunk of 1000
        // bytes returns 1000. Returned earlier, it would invite more data while this chunk still
        // waits.
        auto credit = co_await tunnel::return_credit(recv, length);
        if (!credit) co_return credit;
        break;
      }
      case tunnel::StreamRead::Kind::End: co_return co_await stream.shutdown();
      case tunnel::StreamRead::Kind::Closed: co_return tunnel::stream_reset_error();
    }
  }
}

asio::awaitable<Status> run_tunnel_pump(TcpFlowStream& stream, tunnel::MuxStream& mux,
                                        FlowCounters& counters) {
  co_return co_await run_both_halves(pump_upload(stream, mux.send, counters),
                                     pump_download(stream, mux.recv, counters));
}

}  // namespace zq::core
