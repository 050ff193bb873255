/*
 * Runs the timer task, the device output and the session table that one stack's threads share.
 * Sessions queue deadlines with schedule(); the task in run() sleeps until the earliest one and
 * then calls the due sessions. Writers hold write_mu_ shared while end_output() takes it alone, so
 * the device cannot be dropped in the middle of a write. The table hands out shared pointers, so a
 * session that was found outlives its removal by another thread.
 */
#include "rivlet/stack_shared.hpp"

#include "rivlet/log.hpp"
#include "runtime/select.hpp"

namespace rivlet::detail {

void TimerQueue::schedule(Instant at, std::weak_ptr<Session> session) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    heap_.push({at, std::move(session)});
    // An unset armed_for_ means the task sleeps without a deadline or has not started. With the
    // task armed for 10 s, an entry at 12 s just queues, while one at 8 s wakes it.
    wake = !armed_for_ || at < *armed_for_;
  }
  if (wake) wake_.notify();
}

void TimerQueue::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    heap_ = {};
  }
  wake_.notify();
}

boost::asio::awaitable<void> TimerQueue::run(zq::rt::Clock& clock) {
  std::vector<std::weak_ptr<Session>> due;
  for (;;) {
    std::optional<Instant> next;
    {
      std::lock_guard lk(mu_);
      if (stopped_) co_return;
      if (!heap_.empty()) next = heap_.top().at;
      armed_for_ = next;
    }
    if (next) {
      co_await zq::rt::select(zq::rt::SelectOrder::Biased, zq::rt::Deadline(clock, *next),
                              wake_.source());
    } else {
      co_await wake_.notified();
    }
    const Instant now = clock.now();
    {
      std::lock_guard lk(mu_);
      while (!heap_.empty() && heap_.top().at <= now) {
        // top() is const, but the order depends on `at` alone, so the session can be moved out
        // before pop().
        due.push_back(std::move(const_cast<Entry&>(heap_.top()).session));
        heap_.pop();
      }
    }
    for (auto& w : due) {
      // Called without mu_, because a session that schedules its next deadline from here locks it
      // again.
      if (auto s = w.lock()) s->on_timer(now);
    }
    due.clear();
  }
}

bool StackShared::write_packet(zq::ByteView packet) {
  std::shared_lock lk(write_mu_);
  if (!device_) return false;
  device_->write(packet);
  return true;
}

bool StackShared::write_segmented(zq::ByteView packet, std::uint16_t segment_size) {
  std::shared_lock lk(write_mu_);
  if (!device_) return false;
  device_->write_segmented(packet, segment_size);
  return true;
}

void StackShared::end_output() {
  std::shared_ptr<AdapterDevice> dev;
  {
    std::lock_guard lk(write_mu_);
    output_ended_.store(true, std::memory_order_release);
    // Moved to a local declared outside the lock's scope, so this reference is let go after
    // write_mu_ is free.
    dev = std::move(device_);
  }
}

std::shared_ptr<Session> StackShared::find(const SessionKey& key) {
  std::lock_guard lk(table_mu_);
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second;
}

void StackShared::insert(std::shared_ptr<Session> s) {
  std::lock_guard lk(table_mu_);
  const SessionKey key = s->key();
  table_[key] = std::move(s);
}

void StackShared::remove(const SessionKey& key, const Session* s) {
  {
    std::lock_guard lk(table_mu_);
    auto it = table_.find(key);
    if (it != table_.end() && it->second.get() == s) table_.erase(it);
  }
  // Also when the entry had already gone (the stack's end took the whole table).
  ZQ_LOG_DEBUG(LOG_STACK, "session destroyed: {}", key);
}

std::vector<std::shared_ptr<Session>> StackShared::take_all() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lk(table_mu_);
  out.reserve(table_.size());
  for (auto& [k, s] : table_) out.push_back(std::move(s));
  table_.clear();
  return out;
}

std::size_t StackShared::session_count() {
  std::lock_guard lk(table_mu_);
  return table_.size();
}

zq::MutableByteView packet_scratch() {
  thread_local std::vector<std::uint8_t> buf(wire::MAX_PACKET);
  return buf;
}

}  // namespace rivlet::detail
