#pragma once
// What the device loop, the timer task and every session of one stack share. Internal to the
// stack: the engine sees NetStack and the streams only.
//
// Locks: a session's own mutex, then `write_mu` (shared by device writes, taken alone only to end
// the output) or `timers.mu`; `table_mu` is never held while a session's mutex is taken, nor the
// other way round.

#include <atomic>
#include <memory>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rivlet/config.hpp"
#include "rivlet/device.hpp"
#include "rivlet/session_key.hpp"
#include "rivlet/wire/packet.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"

namespace rivlet::detail {

struct StackShared;

// One flow's session as the device loop sees it.
class Session {
 public:
  explicit Session(SessionKey key) : key_(key) {}
  virtual ~Session() = default;
  const SessionKey& key() const { return key_; }

  // A packet of this flow (runs on the device loop). True asks for one on_burst_end() call once
  // the packets at hand have been handled.
  virtual bool on_packet(const wire::ParsedPacket& packet) = 0;
  // The device loop has handled every packet it had and is about to wait: what was held back
  // for the burst (an acknowledgement, wake-ups) goes out now.
  virtual void on_burst_end() {}
  // Deadlines due at `now` (runs on the timer task).
  virtual void on_timer(Instant now) = 0;
  // The device loop has ended: no more packets, nothing can be sent.
  virtual void on_stack_end() = 0;
  // True when a new connection's SYN may take over this flow's key (a TCP session that is
  // already done: TIME-WAIT or closed, RFC 1122 §4.2.2.13).
  virtual bool yields_to_syn() { return false; }

 private:
  SessionKey key_;
};

// One timer task for all sessions: a heap of (deadline, session) entries. A session pushes an
// entry when its next deadline moves earlier than the one it already has queued; entries that
// turn out early or stale cost one wake-up of that session.
class TimerQueue {
 public:
  void schedule(Instant at, std::weak_ptr<Session> session);
  // Runs until stop(); `clock` gives "now" and the waits.
  boost::asio::awaitable<void> run(zq::rt::Clock& clock);
  void stop();

 private:
  struct Entry {
    Instant at;
    std::weak_ptr<Session> session;
    bool operator>(const Entry& o) const { return at > o.at; }
  };
  std::mutex mu_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;  // guarded by mu_
  std::optional<Instant> armed_for_;  // what the task sleeps until; guarded by mu_
  bool stopped_ = false;              // guarded by mu_
  zq::rt::Notify wake_;
};

struct StackShared {
  StackShared(NetStackConfig cfg, std::shared_ptr<AdapterDevice> dev, zq::rt::Clock& clk)
      : config(std::move(cfg)),
        clock(&clk),
        device_(std::move(dev)),
        payload_per_write_(device_ && device_->can_segment() ? wire::MAX_SEGMENTED_PAYLOAD : 0) {}

  const NetStackConfig config;
  zq::rt::Clock* clock;
  TimerQueue timers;

  // Writes one packet to the device; dropped once the stack has ended. False when dropped so.
  // Threads write side by side: a device write can take long (a TUN write does the receiving
  // side's work first), and sessions' packets need no order among each other.
  bool write_packet(zq::ByteView packet);
  // The same for a TCP packet the device cuts into segments (AdapterDevice::write_segmented).
  bool write_segmented(zq::ByteView packet, std::uint16_t segment_size);
  // Payload one TCP packet to the device may carry: more than a segment when it segments.
  std::size_t payload_per_write() const { return payload_per_write_; }
  // Drops the device; later writes are dropped.
  void end_output();
  bool output_ended() const { return output_ended_.load(std::memory_order_acquire); }

  // The session table. Removal checks identity, so a key already reused stays.
  std::shared_ptr<Session> find(const SessionKey& key);
  void insert(std::shared_ptr<Session> s);
  void remove(const SessionKey& key, const Session* s);
  std::vector<std::shared_ptr<Session>> take_all();
  std::size_t session_count();

 private:
  std::shared_mutex write_mu_;
  std::shared_ptr<AdapterDevice> device_;  // guarded by write_mu_
  std::atomic<bool> output_ended_{false};
  const std::size_t payload_per_write_;

  std::mutex table_mu_;
  std::unordered_map<SessionKey, std::shared_ptr<Session>> table_;  // guarded by table_mu_
};

// Scratch space for building one outgoing packet, one per thread.
zq::MutableByteView packet_scratch();

}  // namespace rivlet::detail
