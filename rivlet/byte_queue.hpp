#pragma once
// A first-in-first-out byte buffer that keeps its bytes contiguous, so a segment can always be
// handed out as one span. Storage comes from a small per-thread pool and goes back to it when the
// queue runs empty: idle sessions hold no buffer, busy ones do not allocate per packet.

#include <cstdint>
#include <cstring>

#include "runtime/bytes.hpp"

namespace rivlet {

class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(ByteQueue&& o) noexcept : buf_(std::move(o.buf_)), head_(o.head_) { o.head_ = 0; }
  ByteQueue& operator=(ByteQueue&&) = delete;
  ByteQueue(const ByteQueue&) = delete;
  ~ByteQueue() { release(); }

  std::size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  // The bytes from `offset` on, `len` of them; the caller keeps within size().
  zq::ByteView view(std::size_t offset, std::size_t len) const {
    return {buf_.data() + head_ + offset, len};
  }
  void append(zq::ByteView bytes);
  // Copies up to out.size() bytes from the front and removes them; returns the count.
  std::size_t read(zq::MutableByteView out);
  void consume(std::size_t n);
  // Gives the storage back to the pool.
  void release();

 private:
  zq::Bytes buf_;
  std::size_t head_ = 0;
};

}  // namespace rivlet
