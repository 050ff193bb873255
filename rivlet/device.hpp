#pragma once
// What the stack reads IP packets from and writes them to: the virtual adapter's packet path.
//
// Contract:
// - read() is called by the device loop only, one call at a time. It waits for the next packet
//   and copies its first min(buffer size, packet length) bytes into the buffer (the rest of a
//   longer packet is dropped); 0 means the end of input, after which the loop stops.
// - try_read() is read() without waiting: a packet that is already queued, or nothing.
// - write() hands one whole IP packet to the adapter. It never reports failure: a packet that
//   cannot be sent is dropped. The stack calls it from several threads, also at the same time
//   (one flow's packets never at the same time, and in their order); a device that needs more
//   takes a lock of its own.
// - write_segmented() is write() for one TCP packet whose payload the device cuts into segments
//   of `segment_size` bytes (segmentation offload), completing each segment's checksum from the
//   pseudo-header sum in the TCP checksum field. The stack uses it only when can_segment().
// Releasing the device (its last owner lets go) ends its input side.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/bytes.hpp"

namespace rivlet {

class AdapterDevice {
 public:
  virtual ~AdapterDevice() = default;

  virtual boost::asio::awaitable<std::size_t> read(zq::MutableByteView buffer) = 0;
  virtual std::optional<std::size_t> try_read(zq::MutableByteView) { return std::nullopt; }
  virtual void write(zq::ByteView packet) = 0;
  virtual bool can_segment() const { return false; }
  virtual void write_segmented(zq::ByteView /*packet*/, std::uint16_t /*segment_size*/) {}
};

}  // namespace rivlet
