#pragma once
// The adapter's send queues: packets the stack hands to a TUN device may be written by threads
// of their own, "tun-write", so that a send returns at once, as a send into a driver's ring does.
//
// A write into a TUN device runs the receiving side's whole network path (IP, the application's
// TCP with its ACK processing, congestion control and the next transmit) in the writer's own
// thread before write() returns. Written from the stack's thread, the ACKs of a thousand flows
// cost the engine's run time a third of its time. A lone packet, or one a flow waits on, is
// still written at once when nothing waits before it: a thread hand-over would delay it.
//
// Threads may send at the same time, a flow's packets one at a time and in order; a writer takes
// everything queued in one go and writes it in order. A full queue drops the packet (the send says
// so), as a full ring would. Stopping (the destructor) drops what is still queued and joins the
// thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/linux/tun_offload.hpp"
#include "runtime/error.hpp"

namespace zq::platform {

// At most this many packets, and this many bytes, wait for the writer.
inline constexpr std::size_t SEND_QUEUE_PACKETS = 4096;
inline constexpr std::size_t SEND_QUEUE_BYTES = 8 * 1024 * 1024;

// A writer that ran out of packets looks out for more this long before it sleeps: waking it
// costs the sender a system call and the packet the time a thread takes to be scheduled, which
// a flow whose window is a few segments pays on every round trip.
inline constexpr std::chrono::microseconds WRITER_SPIN_MAX{50};
inline constexpr std::chrono::microseconds WRITER_SPIN_MIN{6};

// True for a TCP segment that carries an acknowledgment and nothing else. Such a packet may wait
// for the writer thread: no flow waits on it, since the sender's window is wide. A data segment
// may be what a flow waits on (our send window is a few segments, so a download's rate is that
// window over the round trip), and is written at once when it can be.
bool can_wait(std::span<const std::uint8_t> packet);

// The adapter's sends are spread over this many writers, a flow's packets always to the same
// one, which keeps their order: the receiving side's network path then runs on as many threads.
inline constexpr std::size_t SEND_WRITERS = 2;

// The writer, below `writers`, for a packet: by its addresses and TCP or UDP ports; 0 for a
// packet of another kind.
std::size_t send_shard(std::span<const std::uint8_t> packet, std::size_t writers);

class TunSendQueue {
 public:
  // Writes one packet behind its offload header: on the writer thread, or on the sending
  // thread while the writer has nothing to write. False when the packet was dropped.
  using Write = std::function<bool(const OffloadHeader&, std::span<const std::uint8_t>)>;

  // Starts the writer thread; fails with the thread creation message.
  static Result<std::unique_ptr<TunSendQueue>> start(Write write);
  ~TunSendQueue();
  TunSendQueue(const TunSendQueue&) = delete;
  TunSendQueue& operator=(const TunSendQueue&) = delete;

  // Hands one packet over: one that `may_wait` is queued; any other is written at once on the
  // caller's thread while nothing waits before it, and queued otherwise. False when the queue is
  // full or the write at once failed (the packet is dropped).
  bool send(const OffloadHeader& header, std::span<const std::uint8_t> packet, bool may_wait);

 private:
  struct Entry {
    OffloadHeader header{};
    std::vector<std::uint8_t> bytes;
  };

  explicit TunSendQueue(Write write) : write_(std::move(write)) {}
  void run();
  // Under the lock: copies the packet into the queue; false when the queue is full.
  bool push(const OffloadHeader& header, std::span<const std::uint8_t> packet);
  // Waits up to `spin` for a push without taking the lock; true when one came.
  bool look_out(std::chrono::nanoseconds spin) const;

  Write write_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable ready_;
  std::vector<Entry> queued_;
  std::vector<Entry> spare_;  // written entries whose buffers are used again
  std::size_t queued_bytes_ = 0;
  bool writer_asleep_ = false;
  bool writing_ = false;               // the writer writes a batch it took
  std::atomic<bool> pending_ = false;  // something is queued; read without the lock
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace zq::platform
