#pragma once
// An AdapterDevice over two in-memory queues, for tests, benchmarks and fuzzing: inject() puts a
// packet where the stack reads it, written packets collect until taken or go to a hook.
// Thread-safe.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "rivlet/device.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"

namespace rivlet {

class MemoryDevice final : public AdapterDevice {
 public:
  // `segments`: the device takes TCP packets of several segments (write_segmented); they are
  // collected as they are, and their segment sizes apart.
  explicit MemoryDevice(bool segments = false);

  // Queues one packet for the stack.
  void inject(zq::Bytes packet);
  // Ends the stack's input once the queued packets are read.
  void close_input();

  // Packets the stack wrote, oldest first.
  std::deque<zq::Bytes> take_written();
  // The segment size of every packet written so far, oldest first: 0 for an ordinary write.
  std::deque<std::uint16_t> take_segment_sizes();
  std::size_t written_count() const;
  // Signalled after every write.
  zq::rt::Notify& on_write() { return written_signal_; }
  // Instead of collecting, hand every written packet to `hook`, on the writer's thread and outside
  // the device's lock: writes on several threads call it at the same time.
  void set_write_hook(std::function<void(zq::ByteView)> hook);

  boost::asio::awaitable<std::size_t> read(zq::MutableByteView buffer) override;
  std::optional<std::size_t> try_read(zq::MutableByteView buffer) override;
  void write(zq::ByteView packet) override;
  bool can_segment() const override { return segments_; }
  void write_segmented(zq::ByteView packet, std::uint16_t segment_size) override;

 private:
  static std::size_t copy_out(const zq::Bytes& packet, zq::MutableByteView buffer);
  void store(zq::ByteView packet, std::uint16_t segment_size);

  const bool segments_;
  zq::rt::Sender<zq::Bytes> in_tx_;
  zq::rt::Receiver<zq::Bytes> in_rx_;
  mutable std::mutex mu_;
  std::deque<zq::Bytes> written_;            // guarded by mu_
  std::deque<std::uint16_t> segment_sizes_;  // guarded by mu_
  std::function<void(zq::ByteView)> hook_;   // guarded by mu_
  zq::rt::Notify written_signal_;
};

}  // namespace rivlet
