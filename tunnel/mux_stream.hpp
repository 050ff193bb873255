#pragma once
// Streams of a session: one proxied TCP connection or UDP flow each.
//
// open_stream() registers the stream and queues its Open; the stream comes back in two halves that
// may be used from different tasks at once. The send half writes Data under the send window
// (STREAM_WINDOW to start, grown by the peer's Window frames); the receive half reads what the
// reader delivered and gives credit back with return_credit() once the data was consumed. Dropping
// both halves releases the stream (see StreamWriter).
//
// Every function here that takes a half by reference needs it to stay alive until it completes.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "proto/addr.hpp"
#include "proto/frame.hpp"
#include "runtime/bytes.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/semaphore.hpp"
#include "tunnel/session.hpp"
#include "tunnel/stream_entry.hpp"
#include "tunnel/stream_writer.hpp"

namespace zq::tunnel {

class MuxSendHalf {
 public:
  MuxSendHalf() = default;
  MuxSendHalf(MuxSendHalf&&) noexcept = default;
  MuxSendHalf& operator=(MuxSendHalf&&) noexcept = default;

  std::uint32_t id() const { return id_; }
  explicit operator bool() const { return writer_ != nullptr; }
  // Bytes this side may still send before the peer returns credit.
  std::uint64_t window() const { return window_->available(); }
  bool heavy() const { return writer_->heavy(); }

 private:
  friend struct StreamParts;
  friend asio::awaitable<Status> stream_write_all(MuxSendHalf&, ByteView);
  friend asio::awaitable<Status> queue_data_frame(MuxSendHalf&, proto::Frame);
  friend void send_datagram(MuxSendHalf&, ByteView);

  std::shared_ptr<StreamWriter> writer_;
  std::shared_ptr<rt::Semaphore> window_;
  std::uint32_t id_ = 0;
};

// What stream_recv() gives: a chunk of data, the peer's end of data (Fin), or closed once the
// stream is gone and everything queued before was read.
struct StreamRead {
  enum class Kind : std::uint8_t { Chunk, End, Closed };
  Kind kind = Kind::Closed;
  Bytes data;
};

class MuxRecvHalf {
 public:
  MuxRecvHalf() = default;
  MuxRecvHalf(MuxRecvHalf&&) noexcept = default;
  MuxRecvHalf& operator=(MuxRecvHalf&& other) noexcept;
  // Chunks still queued leave RX_QUEUED with the half.
  ~MuxRecvHalf();

  std::uint32_t id() const { return id_; }
  explicit operator bool() const { return writer_ != nullptr; }
  // Credit the peer still has for this stream, and credit consumed but not yet returned.
  std::uint64_t credit_left() const { return credit_->left(); }
  std::uint64_t pending_credit() const { return pending_credit_; }

 private:
  friend struct StreamParts;
  friend asio::awaitable<StreamRead> stream_recv(MuxRecvHalf&);
  friend asio::awaitable<std::optional<Bytes>> recv_datagram(MuxRecvHalf&);
  friend asio::awaitable<Status> return_credit(MuxRecvHalf&, std::size_t);
  void discard_queued();

  std::shared_ptr<StreamWriter> writer_;
  rt::Receiver<InboundItem> data_;
  rt::Receiver<Bytes> datagrams_;
  std::shared_ptr<ReceiveCredit> credit_;
  std::shared_ptr<Session> session_;
  std::uint64_t pending_credit_ = 0;
  std::uint32_t id_ = 0;
};

struct MuxStream {
  MuxSendHalf send;
  MuxRecvHalf recv;
};

// A new stream's entry and halves, built together (open_stream, and the relay's accept).
struct StreamParts {
  StreamEntry entry;
  MuxStream stream;
  static StreamParts make(std::shared_ptr<Session> session, std::uint32_t id);
};

// Opens a stream to `target`: takes the next id, registers the stream, then queues its Open on the
// data queue (waiting for room). A closed session or a writer that is gone gives BrokenPipe.
asio::awaitable<Result<MuxStream>> open_stream(std::shared_ptr<Session> session,
                                               proto::Target target);

// Sends `bytes` as Data frames of at most 16384 bytes, each after taking that many permits of the
// send window. A closed window (the stream or session is gone) gives ConnectionReset; a writer
// that is gone gives BrokenPipe. Nothing is sent for empty input.
asio::awaitable<Status> stream_write_all(MuxSendHalf& half, ByteView bytes);

// Queues one frame of this stream on the data or bulk queue (see StreamWriter::pick_queue),
// waiting for room. Used for Fin (empty payload). BrokenPipe when the writer is gone.
asio::awaitable<Status> queue_data_frame(MuxSendHalf& half, proto::Frame frame);

// Queues a Datagram without waiting and without window permits. Dropped silently when longer than
// 16384 bytes or when the queue is full or closed.
void send_datagram(MuxSendHalf& half, ByteView payload);

// The next inbound item. A chunk's bytes leave RX_QUEUED here, as it is taken.
asio::awaitable<StreamRead> stream_recv(MuxRecvHalf& half);

// The next inbound datagram, or nothing once the stream is gone and the queue drained.
asio::awaitable<std::optional<Bytes>> recv_datagram(MuxRecvHalf& half);

// Call after a chunk of `length` bytes was written in full to the local side. Credit goes back to
// the peer in one Window frame once more than 65535 bytes are pending or nothing more is queued
// inbound. BrokenPipe when the writer is gone.
asio::awaitable<Status> return_credit(MuxRecvHalf& half, std::size_t length);

// A stream the peer opened (relay role).
struct AcceptedStream {
  MuxStream stream;
  proto::Target target;
};

struct AcceptQueue {
  rt::Sender<AcceptedStream> tx;
  rt::Receiver<AcceptedStream> rx;
};

// The next stream opened by the peer, or nothing once the session closed (relay role only).
asio::awaitable<std::optional<AcceptedStream>> accept_stream(std::shared_ptr<Session> session);

// Error texts of the stream operations.
Error session_closed_error();
Error stream_reset_error();

}  // namespace zq::tunnel
