#pragma once
// The session's record of one stream: what the reader needs to deliver inbound frames to the
// stream and to grow its send window.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/bytes.hpp"
#include "runtime/channel.hpp"
#include "runtime/semaphore.hpp"

namespace zq::tunnel {

// One inbound item of a stream's data queue: a chunk of data, or the end-of-data mark of a Fin.
//
// A chunk holds its bytes in a buffer of its own, or lies in the decrypted record it came in,
// which the record's chunks share: the reader then hands bulk data on without copying it, and
// the copy (if any) is made by whoever takes the chunk. The last chunk taken from a record takes
// the record's buffer itself.
struct InboundItem {
  enum class Kind : std::uint8_t { Chunk, End };
  Kind kind = Kind::Chunk;
  Bytes data;                     // the chunk's own buffer, unless it lies in `record`
  std::shared_ptr<Bytes> record;  // the record the chunk lies in, shared with its other chunks
  std::size_t offset = 0;         // where the chunk lies in `record`
  std::size_t length = 0;

  static InboundItem chunk(Bytes bytes) { return InboundItem{Kind::Chunk, std::move(bytes), nullptr, 0, 0}; }
  static InboundItem chunk_of(std::shared_ptr<Bytes> record, std::size_t offset, std::size_t length) {
    return InboundItem{Kind::Chunk, {}, std::move(record), offset, length};
  }
  static InboundItem end() { return InboundItem{Kind::End, {}, nullptr, 0, 0}; }

  std::size_t size() const { return record ? length : data.size(); }
  // The chunk's bytes in a buffer of their own; the item is empty afterwards.
  Bytes take() {
    if (!record) return std::move(data);
    std::shared_ptr<Bytes> shared = std::move(record);
    if (shared.use_count() == 1) {
      // No other chunk of the record is left: everyone else is done reading it (the fence pairs
      // with the release of their references), so its buffer becomes this chunk.
      std::atomic_thread_fence(std::memory_order_acquire);
      Bytes& buffer = *shared;
      std::memmove(buffer.data(), buffer.data() + offset, length);
      buffer.resize(length);
      return std::move(buffer);
    }
    return Bytes(shared->begin() + static_cast<std::ptrdiff_t>(offset),
                 shared->begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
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

  StreamEntry() = default;
  StreamEntry(StreamEntry&&) noexcept = default;
  StreamEntry& operator=(StreamEntry&& other) noexcept {
    if (this != &other) {
      close_window();
      data = std::move(other.data);
      datagrams = std::move(other.datagrams);
      send_window = std::move(other.send_window);
      credit = std::move(other.credit);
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
