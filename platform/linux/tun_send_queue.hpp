#pragma once
// The adapter's send queue: packets the stack hands to a TUN device are written by a thread of
// their own, "tun-write", so that a send returns at once, as a send into a driver's ring does.
//
// A write into a TUN device runs the receiving side's whole network path (IP, the application's
// TCP with its ACK processing, congestion control and the next transmit) in the writer's own
// thread before write() returns. Written from the stack's thread, every ACK would cost the
// engine's run time that work: with many flows, a third of its time. Here it runs beside it.
//
// One thread pushes at a time; the writer takes everything queued in one go and writes it in
// order. A full queue drops the packet (the push says so), as a full ring would. Stopping (the
// destructor) drops what is still queued and joins the thread.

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

class TunSendQueue {
 public:
  // Writes one packet behind its offload header; run on the writer thread only.
  using Write = std::function<void(const OffloadHeader&, std::span<const std::uint8_t>)>;

  // Starts the writer thread; fails with the thread creation message.
  static Result<std::unique_ptr<TunSendQueue>> start(Write write);
  ~TunSendQueue();
  TunSendQueue(const TunSendQueue&) = delete;
  TunSendQueue& operator=(const TunSendQueue&) = delete;

  // Copies the packet into the queue; false when the queue is full (the packet is dropped).
  bool push(const OffloadHeader& header, std::span<const std::uint8_t> packet);

 private:
  struct Entry {
    OffloadHeader header{};
    std::vector<std::uint8_t> bytes;
  };

  explicit TunSendQueue(Write write) : write_(std::move(write)) {}
  void run();

  Write write_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable ready_;
  std::vector<Entry> queued_;
  std::vector<Entry> spare_;  // written entries whose buffers are used again
  std::size_t queued_bytes_ = 0;
  bool writer_asleep_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace zq::platform
