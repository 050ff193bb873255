#include "tunnel/stream_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tunnel/mux_constants.hpp"

namespace zq::tunnel {

rt::Sender<QueuedFrames>& StreamWriter::pick_queue(std::size_t payload_len) {
  // The flag is read before this frame's bytes count, so a frame's queue never depends on itself.
  const bool was_heavy = heavy_.load(std::memory_order_acquire);
  const std::uint64_t total =
      bytes_queued_.fetch_add(payload_len, std::memory_order_relaxed) + payload_len;
  if (total > BULK_THRESHOLD) heavy_.store(true, std::memory_order_release);
  return was_heavy ? session_->bulk_queue() : session_->data_queue();
}

StreamWriter::~StreamWriter() {
  try {
    release();
  } catch (...) {
    // Only allocation can fail here. Without the Close the peer's side stays open until the
    // session ends: better than ending the program from a destructor.
  }
}

void StreamWriter::release() {
  std::optional<StreamEntry> entry = session_->remove_stream(id_);
  if (!entry) return;  // closed by the peer, refused, or the session ended: nothing to tell
  entry.reset();

  rt::Sender<QueuedFrames>& queue = pick_queue(0);
  QueuedFrames close(proto::Frame{proto::FrameKind::Close, id_, {}});
  if (queue.try_send(std::move(close)) != rt::SendStatus::Full) return;  // sent, or writer gone
  // The queue is full: a small task waits for room. The writer holds the queue's receiving end
  // while it runs on this executor, so a full queue means the run time is still there.
  asio::co_spawn(
      session_->executor(),
      [queue = queue, id = id_]() mutable -> asio::awaitable<void> {
        QueuedFrames close(proto::Frame{proto::FrameKind::Close, id, {}});
        co_await queue.send(std::move(close));
      },
      asio::detached);
}

}  // namespace zq::tunnel
