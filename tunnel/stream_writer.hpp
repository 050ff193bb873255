#pragma once
// The state both halves of a stream share. When the last half goes, the stream is released: its
// entry leaves the session's table and, if it was still there, a Close goes to the peer on the
// same queue as the stream's last data, so it never overtakes them.

#include <atomic>
#include <cstdint>
#include <memory>

#include "proto/frame.hpp"
#include "runtime/channel.hpp"
#include "tunnel/session.hpp"

namespace zq::tunnel {

class StreamWriter {
 public:
  StreamWriter(std::shared_ptr<Session> session, std::uint32_t id)
      : session_(std::move(session)), id_(id) {}
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  Session& session() const { return *session_; }
  std::uint32_t id() const { return id_; }
  bool heavy() const { return heavy_.load(std::memory_order_acquire); }
  std::uint64_t bytes_queued() const { return bytes_queued_.load(std::memory_order_relaxed); }

  // Counts `payload_len` bytes as queued and picks the queue for the frame that carries them:
  // the bulk queue once the stream was already heavy before this frame, else the data queue. The
  // frame that takes the stream past BULK_THRESHOLD still goes on the data queue.
  rt::Sender<QueuedFrames>& pick_queue(std::size_t payload_len);

 private:
  // Takes the stream out of the session and tells the peer with a Close.
  void release();

  std::shared_ptr<Session> session_;
  std::atomic<std::uint64_t> bytes_queued_{0};
  const std::uint32_t id_;
  std::atomic<bool> heavy_{false};
};

}  // namespace zq::tunnel
