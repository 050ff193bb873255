// The session's writer: control frames first, then ordinary streams, then heavy ones. Frames that
// are already waiting share one batch, one padding, one encryption and one carrier message.

#include <utility>

#include "runtime/select.hpp"
#include "tunnel/counters.hpp"
#include "tunnel/mux_batch.hpp"
#include "tunnel/mux_constants.hpp"
#include "tunnel/session.hpp"

namespace zq::tunnel {

using proto::Frame;
using proto::FrameKind;

// One loop owns the batch, the leftovers and the queues across its waits; its steps are short.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
asio::awaitable<void> Session::writer_task(
    std::shared_ptr<Session> self, rt::Receiver<Frame> control, rt::Receiver<QueuedFrames> data,
    rt::Receiver<QueuedFrames> bulk, rt::Sender<Bytes> outgoing, std::shared_ptr<void> guard) {
  std::optional<Error> error;
  BatchBuilder batch;
  // Frames that did not fit an earlier batch; each stands at the head of the queue it came from
  // (a batch may fill up before it takes them).
  std::optional<QueuedFrames> left_data, left_bulk;
  struct Next {
    QueuedFrames entry;
    bool from_bulk;
  };
  // The next entry without waiting, in priority order.
  auto next_ready = [&]() -> std::optional<Next> {
    if (auto frame = control.try_receive()) return Next{QueuedFrames(std::move(*frame)), false};
    if (left_data) return Next{*std::exchange(left_data, std::nullopt), false};
    if (auto entry = data.try_receive()) return Next{std::move(*entry), false};
    if (left_bulk) return Next{*std::exchange(left_bulk, std::nullopt), true};
    if (auto entry = bulk.try_receive()) return Next{std::move(*entry), true};
    return std::nullopt;
  };
  // Takes one entry into the batch; a Pong leaving the control queue frees its backlog share.
  auto take = [&](Next next) -> Status {
    const bool pong = !next.entry.encoded() && next.entry.frame.kind == FrameKind::Pong;
    auto added = batch.add(std::move(next.entry), next.from_bulk);
    if (!added) return proto::frame_error_to_io(added.error());
    if (pong) self->pong_sent(*added);
    return {};
  };

  for (;;) {
    std::optional<Next> first;
    if (left_data || left_bulk) {
      // A frame is waiting already; only the closed signal comes before it.
      if (self->closed_.is_cancelled()) break;
      first = next_ready();
    } else {
      auto ready = co_await rt::select(rt::SelectOrder::Biased, self->closed_.source(),
                                       control.source(), data.source(), bulk.source());
      if (ready.index() == 0) break;
      if (auto* frame = std::get_if<1>(&ready); frame && *frame)
        first = Next{QueuedFrames(std::move(**frame)), false};
      if (auto* entry = std::get_if<2>(&ready); entry && *entry)
        first = Next{std::move(**entry), false};
      if (auto* entry = std::get_if<3>(&ready); entry && *entry)
        first = Next{std::move(**entry), true};
    }
    if (!first) break;  // cannot happen while the session holds the sending ends

    // Sending into a silence: make sure the peer is still there.
    const std::uint64_t now = self->clock_.unix_ms();
    const std::uint64_t last = self->last_rx_ms();
    if (now > last && now - last > SILENCE_BEFORE_PROBE_MS) {
      self->probe_liveness(reason::NO_REPLY_AFTER_SILENCE);
    }

    if (Status s = take(std::move(*first)); !s) {
      error = s.error();
      break;
    }
    while (batch.size() <= BATCH_SOFT_LIMIT) {
      std::optional<Next> next = next_ready();
      if (!next) break;
      if (Status s = take(std::move(*next)); !s) {
        error = s.error();
        break;
      }
    }
    if (error) break;

    const std::size_t frame_bytes = batch.size();
    BatchBuilder::Record record = batch.finish();
    // A frame is only left behind by an entry taken from its queue, and so after that queue's
    // earlier leftover was taken: the slot is free.
    if (record.left) (record.left_from_bulk ? left_bulk : left_data) = std::move(record.left);
    TX_BYTES.fetch_add(frame_bytes, std::memory_order_relaxed);
    PAD_BYTES.fetch_add(record.padding, std::memory_order_relaxed);

    if (Status s = self->cipher_.seal(record.plaintext); !s) {
      error = s.error();
      break;
    }
    auto sent = co_await rt::select(rt::SelectOrder::Random, self->closed_.source(),
                                    outgoing.send_source(std::move(record.plaintext)));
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
