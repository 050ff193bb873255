#pragma once
// Payload buffers of large Data frames, reused: the writer hands a frame's buffer back once the
// frame was sealed, and the next frame a stream sends is copied into it. Bulk sending then costs
// no allocation per frame, and the allocator is not made to return and fault in the same memory
// over and over. Thread-safe; holds a few buffers at most.

#include <cstddef>
#include <mutex>
#include <vector>

#include "proto/constants.hpp"
#include "runtime/bytes.hpp"

namespace zq::tunnel {

class PayloadPool {
 public:
  // Room of every pooled buffer: the largest frame payload.
  static constexpr std::size_t ROOM = proto::MAX_FRAME_PAYLOAD;
  // Payloads shorter than this get a buffer of their own size: a small write must not hold a
  // full frame's room while it waits in a queue.
  static constexpr std::size_t MIN_POOLED = 4096;

  explicit PayloadPool(std::size_t limit) : limit_(limit) {}
  PayloadPool(const PayloadPool&) = delete;
  PayloadPool& operator=(const PayloadPool&) = delete;

  // A buffer holding a copy of `bytes` (at most ROOM bytes).
  Bytes copy_of(ByteView bytes);
  // Keeps `buffer` for reuse if it has the pooled room and the pool is not full; otherwise it is
  // freed. `buffer` is left empty either way.
  void give_back(Bytes&& buffer);
  std::size_t size() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::vector<Bytes> spare_;  // guarded by mu_
};

}  // namespace zq::tunnel
