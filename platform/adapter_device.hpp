#pragma once
// The IP stack's device over the adapter: reads come from the packet channel that the reader
// thread fills and, while that is empty, from the adapter session itself in the channel's order
// (packet_channel.hpp), so a busy stack needs no thread hand-over per packet; writes go straight
// to the adapter session.
//
// Released (destroyed) when the stack is done with it: that signals the session's shutdown
// event, which ends the reader thread's wait, and closes the channel from the receiving side,
// which ends a reader that waits for space. Reads run on the stack's device loop, one at a time;
// writes may come from several threads at once, as the session's sends may.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "platform/packet_channel.hpp"
#include "platform/tun.hpp"
#include "rivlet/device.hpp"

namespace zq::platform {

// How long a read that finds nothing keeps looking before it waits for the reader thread.
inline constexpr std::chrono::microseconds KEEP_LOOKING{50};

// Packets of this size or more are never written.
inline constexpr std::size_t MAX_WRITE = 65536;

class AdapterSessionDevice final : public rivlet::AdapterDevice {
 public:
  AdapterSessionDevice(std::shared_ptr<AdapterSession> session, PacketReceiver packets);
  AdapterSessionDevice(const AdapterSessionDevice&) = delete;
  AdapterSessionDevice& operator=(const AdapterSessionDevice&) = delete;
  ~AdapterSessionDevice() override;

  // Waits for the next packet (looking at the session itself for KEEP_LOOKING first) and copies
  // its first min(buffer, packet) bytes into `buffer`; the rest of a longer packet is lost. 0
  // once the channel is closed and empty.
  boost::asio::awaitable<std::size_t> read(MutableByteView buffer) override;
  std::optional<std::size_t> try_read(MutableByteView buffer) override;

  // Hands one packet to the adapter. The caller never sees a failure: a packet that is too
  // large, or that the adapter has no room for, is dropped without a word.
  void write(ByteView packet) override;
  bool can_segment() const override;
  void write_segmented(ByteView packet, std::uint16_t segment_size) override;

 private:
  std::shared_ptr<AdapterSession> session_;
  PacketReceiver packets_;
};

}  // namespace zq::platform
