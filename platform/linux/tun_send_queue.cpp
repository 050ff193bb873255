#include "platform/linux/tun_send_queue.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace zq::platform {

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

bool TunSendQueue::push(const OffloadHeader& header, std::span<const std::uint8_t> packet) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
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
    wake = std::exchange(writer_asleep_, false);
  }
  if (wake) ready_.notify_one();
  return true;
}

void TunSendQueue::run() {
  std::vector<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queued_.empty() && !stopping_) {
      writer_asleep_ = true;
      ready_.wait(lock);
    }
    if (stopping_) return;
    batch.swap(queued_);
    queued_bytes_ = 0;
    lock.unlock();
    for (const Entry& e : batch) write_(e.header, e.bytes);
    lock.lock();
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
