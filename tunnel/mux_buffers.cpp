/*
 * Keeps a mutex-guarded stack of spare buffers that copy_of() pops and give_back() refills.
 */
#include "tunnel/mux_buffers.hpp"

namespace zq::tunnel {

Bytes PayloadPool::copy_of(ByteView bytes) {
  if (bytes.size() < MIN_POOLED || bytes.size() > ROOM) return Bytes(bytes.begin(), bytes.end());
  Bytes buffer;
  {
    std::lock_guard lk(mu_);
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // Done outside the lock, so allocating and copying hold up no other thread.
  if (buffer.capacity() < ROOM) buffer.reserve(ROOM);
  buffer.assign(bytes.begin(), bytes.end());
  return buffer;
}

void PayloadPool::give_back(Bytes&& buffer) {
  // Declared before the lock, so a buffer that a full pool turns down is freed after unlocking.
  Bytes taken = std::move(buffer);
  if (taken.capacity() != ROOM) return;
  std::lock_guard lk(mu_);
  if (spare_.size() < limit_) spare_.push_back(std::move(taken));
}

std::size_t PayloadPool::size() const {
  std::lock_guard lk(mu_);
  return spare_.size();
}

}  // namespace zq::tunnel
