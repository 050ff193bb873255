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

// What the writer's loop owns across its waits: its queues, the batch being built and the frames
// that did not fit an earlier batch. Each of those stands at the head of the queue it came from (a
// batch may fill up before it takes them). Its steps are short and never wait, but for first().
struct Session::WriterQueues {
  struct Next {
    QueuedFrames entry;
    bool from_bulk;
  };

  Session& session;
  rt::Receiver<Frame>& control;
  rt::Receiver<QueuedFrames>& data;
  rt::Receiver<QueuedFrames>& bulk;
  BatchBuilder batch;
  std::optional<QueuedFrames> left_data, left_bulk;

  // The next entry without waiting, in priority order.
  std::optional<Next> next_ready() {
    if (auto frame = control.try_receive()) return Next{QueuedFrames(std::move(*frame)), false};
    if (left_data) return Next{*std::exchange(left_data, std::nullopt), false};
    if (auto entry = data.try_receive()) return Next{std::move(*entry), false};
    if (left_bulk) return Next{*std::exchange(left_bulk, std::nullopt), true};
    if (auto entry = bulk.try_receive()) return Next{std::move(*entry), true};
    return std::nullopt;
  }

  // The entry that starts a batch, waited for; nothing once the session is closed.
  asio::awaitable<std::optional<Next>> first() {
    if (left_data || left_bulk) {
      // A frame is waiting already; only the closed signal comes before it.
      if (session.closed_.is_cancelled()) co_return std::nullopt;
      co_return next_ready();
    }
    auto ready = co_await rt::select(rt::SelectOrder::Biased, session.closed_.source(),
                                     control.source(), data.source(), bulk.source());
    if (auto* frame = std::get_if<1>(&ready); frame && *frame)
      co_return Next{QueuedFrames(std::move(**frame)), false};
    if (auto* entry = std::get_if<2>(&ready); entry && *entry)
      co_return Next{std::move(**entry), false};
    if (auto* entry = std::get_if<3>(&ready); entry && *entry)
      co_return Next{std::move(**entry), true};
    // Closed; or a queue ended, which cannot happen while the session holds the sending ends.
    co_return std::nullopt;
  }

  // Sending into a silence: make sure the peer is still there.
  void probe_after_silence() {
    const std::uint64_t now = session.clock_.unix_ms();
    const std::uint64_t last = session.last_rx_ms();
    if (now > last && now - last > SILENCE_BEFORE_PROBE_MS) {
      session.probe_liveness(reason::NO_REPLY_AFTER_SILENCE);
    }
  }

  // Takes one entry into the batch; a Pong leaving the control queue frees its backlog share.
  Status take(Next next) {
    const bool pong = !next.entry.encoded() && next.entry.frame.kind == FrameKind::Pong;
    auto added = batch.add(std::move(next.entry), next.from_bulk);
    if (!added) return proto::frame_error_to_io(added.error());
    if (pong) session.pong_sent(*added);
    return {};
  }

  // Takes `first` and then what is ready without waiting, while the batch has room.
  Status fill(Next first) {
    if (Status s = take(std::move(first)); !s) return s;
    while (batch.size() <= BATCH_SOFT_LIMIT) {
      std::optional<Next> next = next_ready();
      if (!next) break;
      if (Status s = take(std::move(*next)); !s) return s;
    }
    return {};
  }

  // Ends the batch as one record; a frame it hands back waits for the next batch.
  BatchBuilder::Record finish() {
    const std::size_t frame_bytes = batch.size();
    BatchBuilder::Record record = batch.finish();
    // A frame is only left behind by an entry taken from its queue, and so after that queue's
    // earlier leftover was taken: the slot is free.
    if (record.left) (record.left_from_bulk ? left_bulk : left_data) = std::move(record.left);
    TX_BYTES.fetch_add(frame_bytes, std::memory_order_relaxed);
    PAD_BYTES.fetch_add(record.padding, std::memory_order_relaxed);
    return record;
  }
};

asio::awaitable<void> Session::writer_task(
    std::shared_ptr<Session> self, rt::Receiver<Frame> control, rt::Receiver<QueuedFrames> data,
    rt::Receiver<QueuedFrames> bulk, rt::Sender<Bytes> outgoing, std::shared_ptr<void> guard) {
  std::optional<Error> error;
  WriterQueues queues{*self, control, data, bulk, {}, {}, {}};
  for (;;) {
    std::optional<WriterQueues::Next> first = co_await queues.first();
    if (!first) break;
    queues.probe_after_silence();
    if (Status s = queues.fill(std::move(*first)); !s) {
      error = s.error();
      break;
    }
    BatchBuilder::Record record = queues.finish();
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
