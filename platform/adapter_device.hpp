#pragma once
// The IP stack's view of the adapter: reads come from the packet channel that the reader thread
// fills, writes go straight to the adapter session.
//
// Released (destroyed) when the stack is done with it: that signals the session's shutdown
// event, which ends the reader thread's wait, and closes the channel from the receiving side,
// which ends a reader that waits for space. Owned by the stack's device loop; not shared.

#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "platform/packet_channel.hpp"
#include "platform/tun.hpp"

namespace zq::platform {

// Packets of this size or more are never written.
inline constexpr std::size_t MAX_WRITE = 65536;

class AdapterDevice {
 public:
  AdapterDevice(std::shared_ptr<AdapterSession> session, PacketReceiver packets);
  AdapterDevice(AdapterDevice&&) noexcept = default;
  AdapterDevice& operator=(AdapterDevice&&) noexcept = delete;
  ~AdapterDevice();

  // Waits for the next packet and copies its first min(buffer, packet) bytes into `buffer`;
  // the rest of a longer packet is lost. 0 once the channel is closed and empty.
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buffer);

  // Hands one packet to the adapter. Reports every byte as written: a packet that is too large,
  // or that the adapter has no room for, is dropped without a word.
  std::size_t write(ByteView packet);

 private:
  std::shared_ptr<AdapterSession> session_;
  PacketReceiver packets_;
};

}  // namespace zq::platform
