// The session's writer: control frames first, then ordinary streams, then heavy ones. Frames that
// are already waiting share one batch, one padding, one encryption and one carrier message.

#include "runtime/select.hpp"
#include "tunnel/counters.hpp"
#include "tunnel/mux_constants.hpp"
#include "tunnel/padding.hpp"
#include "tunnel/session.hpp"

namespace zq::tunnel {

using proto::Frame;
using proto::FrameKind;

asio::awaitable<void> Session::writer_task(std::shared_ptr<Session> self, rt::Receiver<Frame> control,
                                           rt::Receiver<Frame> data, rt::Receiver<Frame> bulk,
                                           rt::Sender<Bytes> outgoing, std::shared_ptr<void> guard) {
  std::optional<Error> error;
  // Appends one frame to the batch; a Pong leaving the control queue frees its backlog share.
  auto append = [&self](const Frame& frame, Bytes& batch) -> Status {
    auto written = proto::encode_frame(frame, batch);
    if (!written) return proto::frame_error_to_io(written.error());
    if (frame.kind == FrameKind::Pong) self->pong_sent(*written);
    return {};
  };

  for (;;) {
    auto first = co_await rt::select(rt::SelectOrder::Biased, self->closed_.source(), control.source(),
                                     data.source(), bulk.source());
    if (first.index() == 0) break;
    std::optional<Frame> frame;
    std::visit([&frame](auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<Frame>>) frame = std::move(v);
    }, first);
    if (!frame) break;  // cannot happen while the session holds the sending ends

    // Sending into a silence: make sure the peer is still there.
    const std::uint64_t now = self->clock_.unix_ms();
    const std::uint64_t last = self->last_rx_ms();
    if (now > last && now - last > SILENCE_BEFORE_PROBE_MS) {
      self->probe_liveness(reason::NO_REPLY_AFTER_SILENCE);
    }

    Bytes batch;
    batch.reserve(BATCH_CAPACITY);
    if (Status s = append(*frame, batch); !s) {
      error = s.error();
      break;
    }
    while (batch.size() <= BATCH_SOFT_LIMIT) {
      frame = control.try_receive();
      if (!frame) frame = data.try_receive();
      if (!frame) frame = bulk.try_receive();
      if (!frame) break;
      if (Status s = append(*frame, batch); !s) {
        error = s.error();
        break;
      }
    }
    if (error) break;

    const std::size_t frame_bytes = batch.size();
    const std::size_t padding = pad_batch(batch);
    TX_BYTES.fetch_add(frame_bytes, std::memory_order_relaxed);
    PAD_BYTES.fetch_add(padding, std::memory_order_relaxed);

    if (Status s = self->cipher_.seal(batch); !s) {
      error = s.error();
      break;
    }
    auto sent = co_await rt::select(rt::SelectOrder::Random, self->closed_.source(),
                                    outgoing.send_source(std::move(batch)));
    if (sent.index() == 0) break;  // closed: the batch is dropped
    if (!std::get<1>(sent)) {
      error = Error(ErrorKind::BrokenPipe, "broken pipe");
      break;
    }
  }

  self->close_session(error ? std::string(reason::WRITER_PREFIX) + error->text()
                            : std::string(reason::WRITER_STOPPED));
  // Dropping the receivers closes the queues: streams see BrokenPipe, and the carrier sees its
  // outgoing channel end.
  control = {};
  data = {};
  bulk = {};
  outgoing = {};
  guard.reset();
}

}  // namespace zq::tunnel
