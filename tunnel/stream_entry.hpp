#pragma once
// The session's record of one stream: what the reader needs to deliver inbound frames to the
// stream and to grow its send window.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/bytes.hpp"
#include "runtime/channel.hpp"
#include "runtime/semaphore.hpp"

namespace zq::tunnel {

// One inbound item of a stream's data queue: a chunk of data in a buffer of its own, or the
// end-of-data mark of a Fin.
struct InboundItem {
  enum class Kind : std::uint8_t { Chunk, End };
  Kind kind = Kind::Chunk;
  Bytes data;

  static InboundItem chunk(Bytes bytes) { return InboundItem{Kind::Chunk, std::move(bytes)}; }
  static InboundItem end() { return InboundItem{Kind::End, {}}; }

  std::size_t size() const { return data.size(); }
  Bytes take() { return std::move(data); }
};

// Bytes the peer may still send on a stream. Shared by the reader, which charges every Data
// payload, and the stream's receive half, which gives credit back once the data was consumed.
// Charging never takes the credit below zero: a payload larger than what is left is refused and
// changes nothing.
class ReceiveCredit {
 public:
  explicit ReceiveCredit(std::uint64_t initial) : left_(initial) {}

  // Takes n bytes of credit; false (and nothing taken) when fewer than n are left.
  bool try_charge(std::uint64_t n) {
    std::uint64_t cur = left_.load(std::memory_order_relaxed);
    do {
      if (cur < n) return false;
    } while (!left_.compare_exchange_weak(cur, cur - n, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
    return true;
  }
  // Gives n bytes back (saturating; returning more than was charged is a caller error).
  void give_back(std::uint64_t n) {
    std::uint64_t cur = left_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
      next = n > UINT64_MAX - cur ? UINT64_MAX : cur + n;
    } while (!left_.compare_exchange_weak(cur, next, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
  }
  std::uint64_t left() const { return left_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> left_;
};

// Owned by the session's stream table. Dropping it first closes the send window (every waiting
// and later acquisition fails), then ends both inbound queues: the flow still reads what is
// queued, then sees them closed.
struct StreamEntry {
  rt::Sender<InboundItem> data;
  rt::Sender<Bytes> datagrams;
  std::shared_ptr<rt::Semaphore> send_window;
  std::shared_ptr<ReceiveCredit> credit;
  // The peer's Fin put the end-of-data mark into `data`: a stream ends once, so later Fins add
  // nothing (the queue takes no credit, and repeated Fins would grow it without bound). Guarded
  // by the session's table lock, like the whole entry.
  bool end_queued = false;

  StreamEntry() = default;
  StreamEntry(StreamEntry&&) noexcept = default;
  StreamEntry& operator=(StreamEntry&& other) noexcept {
    if (this != &other) {
      close_window();
      data = std::move(other.data);
      datagrams = std::move(other.datagrams);
      send_window = std::move(other.send_window);
      credit = std::move(other.credit);
      end_queued = other.end_queued;
    }
    return *this;
  }
  ~StreamEntry() { close_window(); }

 private:
  void close_window() {
    if (send_window) send_window->close();
  }
};

}  // namespace zq::tunnel
