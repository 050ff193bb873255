/*
 * Builds the two halves of a multiplexed stream and carries out their operations. Outgoing data
 * takes permits from the send window, is cut into frames and goes onto one of the session's
 * queues, from which the writer task fills its batches. Inbound items come from a channel whose
 * sending end sits in the stream's entry. The entry shares the window semaphore with the send half
 * and the credit account with the receive half, so both sides see one balance. A reader calls
 * stream_recv(), consumes the chunk, then calls return_credit(); without that last step the peer
 * runs out of window.
 */
#include "tunnel/mux_stream.hpp"

#include <algorithm>

#include "tunnel/counters.hpp"
#include "tunnel/mux_constants.hpp"

namespace zq::tunnel {

using proto::Frame;
using proto::FrameKind;

Error session_closed_error() { return Error(ErrorKind::BrokenPipe, "broken pipe"); }
Error stream_reset_error() { return Error(ErrorKind::ConnectionReset, "connection reset"); }

// ---- halves ----

MuxRecvHalf& MuxRecvHalf::operator=(MuxRecvHalf&& other) noexcept {
  if (this != &other) {
    // The old queue is drained before data_ is replaced, or its chunks would stay counted in
    // RX_QUEUED with no one left to subtract them. The self check matters for the same reason: a
    // self-move would throw away live data.
    discard_queued();
    writer_ = std::move(other.writer_);
    data_ = std::move(other.data_);
    datagrams_ = std::move(other.datagrams_);
    credit_ = std::move(other.credit_);
    session_ = std::move(other.session_);
    pending_credit_ = std::exchange(other.pending_credit_, 0);
    id_ = other.id_;
  }
  return *this;
}

MuxRecvHalf::~MuxRecvHalf() { discard_queued(); }

void MuxRecvHalf::discard_queued() {
  if (!data_) return;
  // Nobody will take these chunks any more; RX_QUEUED counts bytes waiting for a reader.
  std::int64_t left = 0;
  // Closed before the drain, so that no chunk can arrive behind the loop and be missed by the
  // count.
  data_.close();
  while (auto item = data_.try_receive()) {
    if (item->kind == InboundItem::Kind::Chunk) left += static_cast<std::int64_t>(item->size());
  }
  // Only chunks count: with chunks of 16384 and 100 bytes and an End queued, 16484 is subtracted.
  if (left) RX_QUEUED.fetch_sub(left, std::memory_order_relaxed);
}

StreamParts StreamParts::make(std::shared_ptr<Session> session, std::uint32_t id) {
  // The data channel needs no bound of its own because the peer's credit limits the bytes in it.
  // Datagrams use no credit, so their channel is bounded by count.
  auto [data_tx, data_rx] = rt::make_unbounded_channel<InboundItem>();
  auto [dgram_tx, dgram_rx] = rt::make_channel<Bytes>(DATAGRAM_QUEUE);
  auto window = std::make_shared<rt::Semaphore>(STREAM_WINDOW);
  auto credit = std::make_shared<ReceiveCredit>(STREAM_WINDOW);
  auto writer = std::make_shared<StreamWriter>(session, id);

  StreamParts parts;
  parts.entry.data = std::move(data_tx);
  parts.entry.datagrams = std::move(dgram_tx);
  parts.entry.send_window = window;
  parts.entry.credit = credit;

  parts.stream.send.writer_ = writer;
  parts.stream.send.window_ = std::move(window);
  parts.stream.send.id_ = id;

  parts.stream.recv.writer_ = std::move(writer);
  parts.stream.recv.data_ = std::move(data_rx);
  parts.stream.recv.datagrams_ = std::move(dgram_rx);
  parts.stream.recv.credit_ = std::move(credit);
  parts.stream.recv.session_ = std::move(session);
  parts.stream.recv.id_ = id;
  return parts;
}

// ---- operations ----

namespace {

// Queues one entry, waiting for room; false once the writer is gone.
asio::awaitable<bool> enqueue(rt::Sender<QueuedFrames>& queue, QueuedFrames entry) {
  if (queue.try_send(std::move(entry)) == rt::SendStatus::Sent) co_return true;
  // NOLINTNEXTLINE(bugprone-use-after-move): try_send leaves the entry intact unless it sends.
  co_return co_await queue.send(std::move(entry));
}

}  // namespace

asio::awaitable<Result<MuxStream>> open_stream(std::shared_ptr<Session> session,
                                               proto::Target target) {
  // A cheap early exit that uses up no id. The session can still close after it, which is why the
  // result of insert_stream is checked as well.
  if (session->is_closed()) co_return session_closed_error();
  const std::uint32_t id = session->take_stream_id();
  StreamParts parts = StreamParts::make(session, id);
  // Registered before the Open is queued, so the peer's first Data or Close always finds it.
  if (!session->insert_stream(id, std::move(parts.entry))) co_return session_closed_error();
  QueuedFrames open(Frame{FrameKind::Open, id, proto::encode_target(target)});
  if (!co_await session->data_queue().send(std::move(open))) {
    co_return session_closed_error();  // the halves go here and release the stream
  }
  co_return std::move(parts.stream);
}

// `bytes` is a view that is read again after each wait, so the caller's buffer must stay unchanged
// until this completes. With ample window and one queue, 40000 bytes become an entry of two
// 16384-byte frames and then one of 7232. An error does not tell how much was queued before it.
asio::awaitable<Status> stream_write_all(MuxSendHalf& half, ByteView bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), proto::MAX_FRAME_PAYLOAD);
    std::optional<rt::Semaphore::Permit> permit = half.window_->try_acquire(n);
    if (!permit) permit = co_await half.window_->acquire(n);
    if (!permit) co_return stream_reset_error();
    permit->forget();  // the peer gives these bytes back as Window credit
    // The next chunk shares the entry when its permits are there without waiting and it goes to
    // the same queue: two full chunks make up one whole batch of the writer.
    std::size_t n2 = std::min(bytes.size() - n, proto::MAX_FRAME_PAYLOAD);
    if (n2 > 0) {
      // Only tried, never waited for: the first chunk already holds its permits and should not be
      // delayed by the second. With n2 back at 0, those bytes stay in `bytes` for the next round.
      std::optional<rt::Semaphore::Permit> second = half.window_->try_acquire(n2);
      if (second)
        second->forget();
      else
        n2 = 0;
    }
    rt::Sender<QueuedFrames>& queue = half.writer_->pick_queue(n);
    rt::Sender<QueuedFrames>* second_queue = n2 > 0 ? &half.writer_->pick_queue(n2) : nullptr;
    const ByteView first = bytes.first(n);
    const ByteView second = bytes.subspan(n, n2);
    bytes = bytes.subspan(n + n2);
    if (second_queue == &queue) {
      QueuedFrames both = encode_data_frames(half.id_, first, second);
      if (!co_await enqueue(queue, std::move(both))) co_return session_closed_error();
      continue;
    }
    // The chunks go to different queues, or there is only one. The first is queued completely
    // before the second, in stream order.
    QueuedFrames one = encode_data_frames(half.id_, first, {});
    if (!co_await enqueue(queue, std::move(one))) co_return session_closed_error();
    if (second_queue) {
      QueuedFrames other = encode_data_frames(half.id_, second, {});
      if (!co_await enqueue(*second_queue, std::move(other))) co_return session_closed_error();
    }
  }
  co_return Status{};
}

// Takes no window permits, so a Fin can be queued even when the send window is used up.
asio::awaitable<Status> queue_data_frame(MuxSendHalf& half, Frame frame) {
  rt::Sender<QueuedFrames>& queue = half.writer_->pick_queue(frame.payload.size());
  QueuedFrames entry(std::move(frame));
  if (!co_await enqueue(queue, std::move(entry))) co_return session_closed_error();
  co_return Status{};
}

void send_datagram(MuxSendHalf& half, ByteView payload) {
  if (payload.size() > proto::MAX_FRAME_PAYLOAD) return;
  rt::Sender<QueuedFrames>& queue = half.writer_->pick_queue(payload.size());
  queue.try_send(
      QueuedFrames(Frame{FrameKind::Datagram, half.id_, Bytes(payload.begin(), payload.end())}));
}

asio::awaitable<StreamRead> stream_recv(MuxRecvHalf& half) {
  std::optional<InboundItem> item = half.data_.try_receive();
  if (!item) item = co_await half.data_.receive();
  if (!item) co_return StreamRead{StreamRead::Kind::Closed, {}};
  if (item->kind == InboundItem::Kind::End) co_return StreamRead{StreamRead::Kind::End, {}};
  // The size is read before take() moves the data out. An End item returned above without touching
  // the counter, as it was never part of it.
  RX_QUEUED.fetch_sub(static_cast<std::int64_t>(item->size()), std::memory_order_relaxed);
  co_return StreamRead{StreamRead::Kind::Chunk, item->take()};
}

asio::awaitable<std::optional<Bytes>> recv_datagram(MuxRecvHalf& half) {
  co_return co_await half.datagrams_.receive();
}

asio::awaitable<Status> return_credit(MuxRecvHalf& half, std::size_t length) {
  half.pending_credit_ += length;
  // Small amounts are held back only while more input is queued, since a later call will then
  // return them. Four chunks of 16384 make 65536, just over the batch, and go back at once. With
  // an empty queue even 100 bytes go back, or the peer could wait for window while this side waits
  // for data.
  if (half.pending_credit_ <= CREDIT_RETURN_BATCH && half.data_.size() != 0) co_return Status{};
  std::uint64_t amount = std::exchange(half.pending_credit_, 0);
  // The local account grows before the Window frame is queued, so it already covers whatever the
  // peer sends on the strength of that frame.
  half.credit_->give_back(amount);
  // One Window frame carries at most 2^32-1 bytes; pending credit never comes near that, but a
  // caller's length is not trusted to.
  while (amount > 0) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(amount, UINT32_MAX));
    amount -= piece;
    // Big-endian, highest byte first: 65536 becomes 0, 1, 0, 0.
    Bytes credit = {static_cast<std::uint8_t>(piece >> 24), static_cast<std::uint8_t>(piece >> 16),
                    static_cast<std::uint8_t>(piece >> 8), static_cast<std::uint8_t>(piece)};
    // A named frame: g++ 12 destroys braced temporaries in a co_await operand twice.
    QueuedFrames window(Frame{FrameKind::Window, half.id_, std::move(credit)});
    if (!co_await half.session_->data_queue().send(std::move(window))) {
      co_return session_closed_error();
    }
  }
  co_return Status{};
}

asio::awaitable<std::optional<AcceptedStream>> accept_stream(std::shared_ptr<Session> session) {
  AcceptQueue* queue = session->accept_queue();
  // A session without an accept queue gives the same answer as a closed one, so an accept loop
  // simply ends.
  if (!queue) co_return std::nullopt;
  co_return co_await queue->rx.receive();
}

}  // namespace zq::tunnel
