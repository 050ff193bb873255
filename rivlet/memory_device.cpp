/*
 * Feeds injected packets to the stack through an unbounded channel and records what the stack
 * writes. Both write paths meet in store(), which either appends to two parallel queues, packets
 * and segment sizes, or calls the hook, and then signals. A mutex guards the queues and the hook;
 * the input channel is used without it.
 */
#include "rivlet/memory_device.hpp"

#include <algorithm>
#include <cstring>

namespace rivlet {

MemoryDevice::MemoryDevice(bool segments) : segments_(segments) {
  auto [tx, rx] = zq::rt::make_unbounded_channel<zq::Bytes>();
  in_tx_ = std::move(tx);
  in_rx_ = std::move(rx);
}

void MemoryDevice::inject(zq::Bytes packet) { (void)in_tx_.try_send(std::move(packet)); }

void MemoryDevice::close_input() { in_tx_.close(); }

// This and take_segment_sizes() lock separately, so entries pair up by position only if no write
// falls between the two calls and both queues are emptied together.
std::deque<zq::Bytes> MemoryDevice::take_written() {
  std::lock_guard lk(mu_);
  return std::exchange(written_, {});
}

std::deque<std::uint16_t> MemoryDevice::take_segment_sizes() {
  std::lock_guard lk(mu_);
  return std::exchange(segment_sizes_, {});
}

// Counts packets collected since the last take; those given to a hook are not included.
std::size_t MemoryDevice::written_count() const {
  std::lock_guard lk(mu_);
  return written_.size();
}

// An empty function brings collecting back. A write that has already copied the old hook may still
// call it after this returns.
void MemoryDevice::set_write_hook(std::function<void(zq::ByteView)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

std::size_t MemoryDevice::copy_out(const zq::Bytes& packet, zq::MutableByteView buffer) {
  const std::size_t n = std::min(packet.size(), buffer.size());
  if (n) std::memcpy(buffer.data(), packet.data(), n);
  return n;
}

boost::asio::awaitable<std::size_t> MemoryDevice::read(zq::MutableByteView buffer) {
  for (;;) {
    std::optional<zq::Bytes> p = co_await in_rx_.receive();
    if (!p) co_return 0;
    if (p->empty()) continue;  // an empty packet is nothing to read; 0 is reserved for the end
    co_return copy_out(*p, buffer);
  }
}

std::optional<std::size_t> MemoryDevice::try_read(zq::MutableByteView buffer) {
  while (auto p = in_rx_.try_receive()) {
    if (!p->empty()) return copy_out(*p, buffer);
  }
  return std::nullopt;
}

void MemoryDevice::write(zq::ByteView packet) { store(packet, 0); }

void MemoryDevice::write_segmented(zq::ByteView packet, std::uint16_t segment_size) {
  store(packet, segment_size);
}

void MemoryDevice::store(zq::ByteView packet, std::uint16_t segment_size) {
  // Copied under the lock and called after it is released, so a hook may call back into the device
  // without deadlock.
  std::function<void(zq::ByteView)> hook;
  {
    std::lock_guard lk(mu_);
    if (hook_) {
      hook = hook_;
    } else {
      written_.emplace_back(packet.begin(), packet.end());
      segment_sizes_.push_back(segment_size);
    }
  }
  if (hook) hook(packet);
  // Comes last, so a woken waiter finds the packet already stored or the hook finished.
  written_signal_.notify();
}

}  // namespace rivlet
