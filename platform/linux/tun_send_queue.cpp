#include "platform/linux/tun_send_queue.hpp"

#include "rivlet/wire/ip.hpp"
#include "rivlet/wire/tcp.hpp"
#include "runtime/spin_mutex.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

namespace zq::platform {

namespace ipv4 = rivlet::wire::ipv4_field;
namespace ipv6 = rivlet::wire::ipv6_field;
namespace tcp = rivlet::wire::tcp_field;
namespace fl = rivlet::wire::tcp_flags;

bool can_wait(std::span<const std::uint8_t> packet) {
  const auto headers = tcp_headers(packet);
  return headers && headers->headers_len == packet.size() &&
         tcp::FLAGS.get(packet.subspan(headers->ip_len)) == fl::ACK;
}

std::size_t send_shard(std::span<const std::uint8_t> packet, std::size_t writers) {
  if (packet.empty()) return 0;
  std::span<const std::uint8_t> addresses;
  std::size_t ip_len = rivlet::wire::IPV6_HEADER_LEN;
  std::uint8_t protocol = 0;
  if (rivlet::wire::IP_VERSION.get(packet) == 6 && packet.size() >= ip_len) {
    protocol = ipv6::NEXT_HEADER.get(packet);
    addresses = ipv6::ADDRESSES.in(packet);
  } else if (rivlet::wire::IP_VERSION.get(packet) == 4 &&
             packet.size() >= rivlet::wire::IPV4_HEADER_LEN) {
    ip_len = std::size_t{ipv4::IHL.get(packet)} * 4;
    protocol = ipv4::PROTOCOL.get(packet);
    addresses = ipv4::ADDRESSES.in(packet);
  }
  const bool ports = protocol == rivlet::wire::PROTO_TCP || protocol == rivlet::wire::PROTO_UDP;
  if (!ports || packet.size() < ip_len + 4) return 0;
  std::uint32_t h = 0;
  for (std::uint8_t b : addresses) h = h * 31 + b;
  for (std::uint8_t b : packet.subspan(ip_len, 4)) h = h * 31 + b;  // both ports
  return (h ^ (h >> 16)) % writers;
}

Result<std::unique_ptr<TunSendQueue>> TunSendQueue::start(Write write) {
  std::unique_ptr<TunSendQueue> queue(new TunSendQueue(std::move(write)));
  try {
    queue->thread_ = std::thread([q = queue.get()] {
      pthread_setname_np(pthread_self(), "tun-write");
      q->run();
    });
  } catch (const std::system_error& e) {
    return other_error(e.what());
  }
  return queue;
}

TunSendQueue::~TunSendQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool TunSendQueue::send(const OffloadHeader& header, std::span<const std::uint8_t> packet,
                        bool may_wait) {
  {
    std::lock_guard lock(mutex_);
    // Written here only when that cannot overtake a packet handed over earlier. What another
    // thread queues meanwhile, and the writer may write first, is another flow's: a flow's next
    // packet comes once this send has returned.
    if (may_wait || stopping_ || !queued_.empty() || writing_) return push(header, packet);
  }
  return write_(header, packet);
}

bool TunSendQueue::push(const OffloadHeader& header, std::span<const std::uint8_t> packet) {
  if (stopping_ || queued_.size() >= SEND_QUEUE_PACKETS ||
      queued_bytes_ + packet.size() > SEND_QUEUE_BYTES) {
    return false;
  }
  Entry entry;
  if (!spare_.empty()) {
    entry = std::move(spare_.back());
    spare_.pop_back();
  }
  entry.header = header;
  entry.bytes.assign(packet.begin(), packet.end());
  queued_.push_back(std::move(entry));
  queued_bytes_ += packet.size();
  pending_.store(true, std::memory_order_release);
  // Notified under the lock: the writer cannot miss it, and the caller holds the lock anyway.
  if (std::exchange(writer_asleep_, false)) ready_.notify_one();
  return true;
}

bool TunSendQueue::look_out(std::chrono::nanoseconds spin) const {
  const auto until = std::chrono::steady_clock::now() + spin;
  do {
    if (pending_.load(std::memory_order_acquire)) return true;
    for (int i = 0; i < 16; ++i) zq::rt::cpu_relax();
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void TunSendQueue::run() {
  std::vector<Entry> batch;
  std::chrono::nanoseconds spin = WRITER_SPIN_MAX;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queued_.empty() && !stopping_) {
      lock.unlock();
      const bool found = look_out(spin);
      // A look-out in vain halves the next one: a trickle of packets soon costs little.
      spin =
          found ? WRITER_SPIN_MAX : std::max<std::chrono::nanoseconds>(spin / 2, WRITER_SPIN_MIN);
      lock.lock();
    }
    while (queued_.empty() && !stopping_) {
      writer_asleep_ = true;
      ready_.wait(lock);
    }
    if (stopping_) return;
    batch.swap(queued_);
    queued_bytes_ = 0;
    pending_.store(false, std::memory_order_relaxed);
    writing_ = true;
    lock.unlock();
    // A packet lost here is lost as on the wire: the peers' TCP resends.
    for (const Entry& e : batch) (void)write_(e.header, e.bytes);
    lock.lock();
    writing_ = false;
    // Buffers go back for later pushes, up to one queue's worth: a burst's large packets
    // are not kept for ever.
    for (Entry& e : batch) {
      if (spare_.size() >= SEND_QUEUE_PACKETS || e.bytes.capacity() > 2048) continue;
      spare_.push_back(std::move(e));
    }
    batch.clear();
  }
}

}  // namespace zq::platform
