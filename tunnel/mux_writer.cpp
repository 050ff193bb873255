// The session's writer: control frames first, then ordinary streams, then heavy ones. Frames that
// are already waiting share one batch, one padding, one encryption and one carrier message.

#include <vector>

#include "proto/noise_crypto.hpp"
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
  std::vector<Frame> frames;  // the batch being gathered; reused from batch to batch
  std::size_t frame_bytes = 0;
  // Takes one frame into the batch; a Pong leaving the control queue frees its backlog share.
  auto take = [&](Frame& frame) -> Status {
    if (frame.payload.size() > proto::MAX_FRAME_PAYLOAD) {
      return proto::frame_error_to_io(proto::FrameError::too_large(frame.payload.size()));
    }
    const std::size_t length = proto::FRAME_HEADER_LEN + frame.payload.size();
    if (frame.kind == FrameKind::Pong) self->pong_sent(length);
    frame_bytes += length;
    frames.push_back(std::move(frame));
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

    frames.clear();
    frame_bytes = 0;
    if (Status s = take(*frame); !s) {
      error = s.error();
      break;
    }
    while (frame_bytes <= BATCH_SOFT_LIMIT) {
      frame = control.try_receive();
      if (!frame) frame = data.try_receive();
      if (!frame) frame = bulk.try_receive();
      if (!frame) break;
      if (Status s = take(*frame); !s) {
        error = s.error();
        break;
      }
    }
    if (error) break;

    // The frames are gathered first so that the record gets a buffer of its exact size, padding
    // and tag included. Data payload buffers go back to the pool for the streams' next frames.
    Bytes batch;
    batch.reserve(pad_target(frame_bytes) + proto::noise::TAG_LEN);
    for (Frame& f : frames) {
      (void)proto::encode_frame(f, batch);  // sizes were checked in take()
      if (f.kind == FrameKind::Data) self->payload_pool_.give_back(std::move(f.payload));
    }
    frames.clear();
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
