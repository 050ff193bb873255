#include "rivlet/byte_queue.hpp"

#include <algorithm>
#include <vector>

namespace rivlet {

namespace {

// Buffers of sessions that ran empty on this thread, ready for the next one that needs room.
// Queues that outlive the pool at thread exit simply free their storage.
thread_local bool pool_gone = false;
struct Pool {
  static constexpr std::size_t KEEP = 32;
  std::vector<zq::Bytes> free;
  ~Pool() { pool_gone = true; }
};
thread_local Pool pool;

zq::Bytes take_buffer() {
  if (pool_gone || pool.free.empty()) return {};
  zq::Bytes b = std::move(pool.free.back());
  pool.free.pop_back();
  return b;
}

void give_buffer(zq::Bytes&& b) {
  if (b.capacity() == 0) return;
  b.clear();
  if (!pool_gone && pool.free.size() < Pool::KEEP) pool.free.push_back(std::move(b));
  b = zq::Bytes();
}

}  // namespace

void ByteQueue::append(zq::ByteView bytes) {
  if (bytes.empty()) return;
  if (buf_.capacity() == 0) {
    buf_ = take_buffer();
    if (buf_.capacity() < 4096) buf_.reserve(std::max<std::size_t>(4096, bytes.size()));
  }
  // Move the live bytes to the front instead of growing when most of the buffer is consumed.
  if (head_ > 0 && buf_.size() + bytes.size() > buf_.capacity() && head_ >= size()) {
    const std::size_t n = size();
    std::memmove(buf_.data(), buf_.data() + head_, n);
    buf_.resize(n);
    head_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::size_t ByteQueue::read(zq::MutableByteView out) {
  const std::size_t n = std::min(out.size(), size());
  if (n) std::memcpy(out.data(), buf_.data() + head_, n);
  consume(n);
  return n;
}

void ByteQueue::consume(std::size_t n) {
  head_ += n;
  if (head_ >= buf_.size()) release();
}

void ByteQueue::release() {
  head_ = 0;
  give_buffer(std::move(buf_));
}

}  // namespace rivlet
