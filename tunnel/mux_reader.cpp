// The session's reader: records from the carrier are decrypted, parsed as a whole and only then
// dispatched frame by frame. Any bad record ends the session; there is no per-frame error reply.

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/select.hpp"
#include "tunnel/counters.hpp"
#include "tunnel/mux_constants.hpp"
#include "tunnel/mux_stream.hpp"
#include "tunnel/session.hpp"

namespace zq::tunnel {

using proto::Frame;
using proto::FrameKind;
using proto::FrameView;

asio::awaitable<void> Session::reader_task(std::shared_ptr<Session> self,
                                           rt::Receiver<Bytes> incoming,
                                           std::shared_ptr<void> guard) {
  std::string reason;
  for (;;) {
    auto next =
        co_await rt::select(rt::SelectOrder::Random, self->closed_.source(), incoming.source());
    if (next.index() == 0) {
      reason = reason::CARRIER_CLOSED;
      break;
    }
    std::optional<Bytes>& message = std::get<1>(next);
    if (!message) {
      reason = reason::CARRIER_CLOSED;
      break;
    }
    self->last_rx_steady_.store(self->clock_.now().time_since_epoch().count(),
                                std::memory_order_relaxed);
    self->last_rx_ms_.store(self->clock_.unix_ms(), std::memory_order_release);
    RX_BYTES.fetch_add(message->size(), std::memory_order_relaxed);
    if (Status s = self->handle_record(*message); !s) {
      reason = std::string(reason::READER_PREFIX) + s.error().text();
      break;
    }
  }
  // The first reason wins: "carrier closed" only sticks when the carrier ended on its own.
  self->close_session(reason);
  incoming = {};
  guard.reset();
}

asio::awaitable<void> Session::idle_timer_task(std::shared_ptr<Session> self) {
  // Waiting for a record gives up 60 s after the previous one arrived. Instead of a timer per wait
  // (one timer set-up per record), the deadline is checked when it falls due and moved on if a
  // record came meanwhile.
  auto idle_deadline = [&self] {
    return rt::TimePoint(rt::Duration(self->last_rx_steady_.load(std::memory_order_relaxed))) +
           IDLE_TIMEOUT;
  };
  for (;;) {
    auto fired = co_await rt::select(rt::SelectOrder::Random, self->closed_.source(),
                                     rt::Deadline(self->clock_, idle_deadline()));
    if (fired.index() == 0) co_return;
    if (self->clock_.now() >= idle_deadline()) {
      self->close_session(reason::IDLE_TIMEOUT);
      co_return;
    }
  }
}

namespace {

// Large Data payloads of one record, decrypted straight into buffers of their own.
struct TakenPayloads {
  // A payload filling at least 1/TAKEOVER_RATIO of the record: no more than TAKEOVER_RATIO of them.
  std::array<Bytes, TAKEOVER_RATIO> buffers;
  std::size_t count = 0;
};

bool takes_over(std::size_t payload, std::size_t room) { return payload * TAKEOVER_RATIO >= room; }

// Authenticates a record, then decrypts it frame by frame as far as its headers can be followed:
// a large Data payload goes to a buffer of its own, everything else in place, where
// check_frames() then reads it (the bytes where a taken payload lay are left as they were).
Status open_record(SessionCipher& cipher, Bytes& message, TakenPayloads& taken) {
  auto opening = cipher.open_in_runs(message);
  if (!opening) return opening.error();
  const std::size_t plain = opening->plaintext_size();
  const std::size_t room = message.capacity();
  std::uint8_t* p = message.data();
  std::size_t pos = 0;
  while (pos < plain) {
    const std::size_t head = std::min(proto::FRAME_HEADER_LEN, plain - pos);
    opening->next(head, p + pos);
    pos += head;
    if (head < proto::FRAME_HEADER_LEN) break;
    const std::uint8_t* header = p + pos - proto::FRAME_HEADER_LEN;
    const std::size_t len = (std::size_t{header[5]} << 8) | header[6];
    const std::size_t n = std::min(len, plain - pos);
    const bool take = header[0] == static_cast<std::uint8_t>(FrameKind::Data) && n == len &&
                      n > 0 && n <= proto::MAX_FRAME_PAYLOAD && takes_over(n, room) &&
                      taken.count < taken.buffers.size();
    if (take) {
      Bytes& buffer = taken.buffers[taken.count++];
      buffer.resize(n);
      opening->next(n, buffer.data());
    } else {
      opening->next(n, p + pos);
    }
    pos += n;
  }
  message.resize(plain);
  return {};
}

}  // namespace

Status Session::handle_record(Bytes& message) {
  TakenPayloads taken;
  if (Status s = open_record(cipher_, message, taken); !s) return s;
  auto count = proto::check_frames(message);
  if (!count) return proto::frame_error_to_io(count.error());
  // Large Data payloads were decrypted into buffers of their own, which become the chunks as they
  // are: the reader, which every byte of the session passes, copies nothing. A small payload is
  // copied out, so that it does not hold a large buffer while it waits.
  const std::size_t room = message.capacity();
  std::size_t next_taken = 0;
  proto::FrameCursor cursor(message);
  for (std::size_t i = 0; i < *count; ++i) {
    const FrameView frame = *cursor.next();
    const std::size_t n = frame.payload.size();
    const bool large = takes_over(n, room);
    if (frame.kind == FrameKind::Data && n > 0) {
      if (large && next_taken < taken.count) {
        dispatch_data(frame.stream, n, InboundItem::chunk(std::move(taken.buffers[next_taken++])));
      } else {
        dispatch_data(frame.stream, n,
                      InboundItem::chunk(Bytes(frame.payload.begin(), frame.payload.end())));
      }
      continue;
    }
    Bytes payload;
    if (frame.kind == FrameKind::Datagram) {
      if (large && i + 1 == *count) {
        // The record's last frame: its buffer becomes the datagram. Nothing of it is read after.
        std::memmove(message.data(), frame.payload.data(), n);
        message.resize(n);
        payload = std::move(message);
        dispatch(FrameView{frame.kind, frame.stream, {}}, payload);
        break;
      }
      payload.assign(frame.payload.begin(), frame.payload.end());
    }
    dispatch(frame, payload);
  }
  return {};
}

void Session::dispatch(const FrameView& frame, Bytes& payload) {
  switch (frame.kind) {
    case FrameKind::Open:
      // The client opens every stream; only the relay role accepts them.
      if (options_.role == SessionRole::Relay) dispatch_open(frame);
      break;
    case FrameKind::Data: break;  // handle_record delivers Data
    case FrameKind::Window: {
      if (frame.payload.size() != 4) break;
      const std::uint64_t credit =
          (std::uint64_t{frame.payload[0]} << 24) | (std::uint64_t{frame.payload[1]} << 16) |
          (std::uint64_t{frame.payload[2]} << 8) | std::uint64_t{frame.payload[3]};
      std::lock_guard lk(table_mu_);
      auto it = streams_.find(frame.stream);
      if (it == streams_.end()) break;
      rt::Semaphore& window = *it->second.send_window;
      // A peer may not pile up credit without end.
      if (window.available() + credit < SEND_WINDOW_LIMIT) window.add(credit);
      break;
    }
    case FrameKind::Close: {
      std::optional<StreamEntry> entry = remove_stream(frame.stream);
      break;  // dropped here, outside the table lock; no reply
    }
    case FrameKind::Ping: queue_pong(frame.payload); break;
    case FrameKind::Datagram: {
      std::lock_guard lk(table_mu_);
      auto it = streams_.find(frame.stream);
      if (it != streams_.end())
        it->second.datagrams.try_send(std::move(payload));  // full or closed: dropped
      break;
    }
    case FrameKind::Fin: {
      std::lock_guard lk(table_mu_);
      auto it = streams_.find(frame.stream);
      if (it == streams_.end() || it->second.end_queued) break;
      it->second.end_queued = true;
      it->second.data.try_send(InboundItem::end());
      break;
    }
    case FrameKind::Pong:
    case FrameKind::Padding: break;
  }
}

void Session::dispatch_data(std::uint32_t stream, std::size_t n, InboundItem chunk) {
  std::optional<StreamEntry> gone;
  {
    std::lock_guard lk(table_mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    if (it->second.credit->try_charge(n) &&
        it->second.data.try_send(std::move(chunk)) == rt::SendStatus::Sent) {
      RX_QUEUED.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
      return;
    }
    // The peer overran the window, or the flow stopped reading: the stream goes.
    gone.emplace(std::move(it->second));
    streams_.erase(it);
  }
  gone.reset();
  // The peer is told here in both cases: once out of the table, the stream's release sends nothing.
  control_tx_.try_send(Frame{FrameKind::Close, stream, {}});
}

void Session::dispatch_open(const FrameView& frame) {
  std::optional<proto::Target> target = proto::decode_target(frame.payload);
  if (!target) {
    control_tx_.try_send(Frame{FrameKind::Close, frame.stream, {}});
    return;
  }
  {
    std::lock_guard lk(table_mu_);
    if (table_closed_ || streams_.count(frame.stream)) return;  // ids are never reused
  }
  StreamParts parts = StreamParts::make(shared_from_this(), frame.stream);
  if (!insert_stream(frame.stream, std::move(parts.entry))) return;
  AcceptedStream accepted{std::move(parts.stream), std::move(*target)};
  if (accept_->tx.try_send(std::move(accepted)) != rt::SendStatus::Sent) {
    // Nobody takes streams fast enough: refuse this one. Its halves release it without a Close.
    remove_stream(frame.stream);
    control_tx_.try_send(Frame{FrameKind::Close, frame.stream, {}});
  }
}

void Session::queue_pong(ByteView payload) {
  const std::size_t frame_len = proto::FRAME_HEADER_LEN + payload.size();
  // Pongs only leave when the writer can send. A peer that pings without reading gets no more
  // answers once PONG_BACKLOG_LIMIT bytes of them wait.
  std::size_t backlog = pong_backlog_.load(std::memory_order_relaxed);
  do {
    if (backlog + frame_len > PONG_BACKLOG_LIMIT) return;
  } while (!pong_backlog_.compare_exchange_weak(backlog, backlog + frame_len,
                                                std::memory_order_relaxed));
  if (control_tx_.try_send(Frame{FrameKind::Pong, 0, Bytes(payload.begin(), payload.end())}) !=
      rt::SendStatus::Sent) {
    pong_sent(frame_len);  // the writer is gone
  }
}

}  // namespace zq::tunnel
