#pragma once
// The virtual adapter that captures the machine's traffic, as the engine sees it:
//
//   TunDriver      the loaded driver; makes or opens the adapter by name
//   Adapter        one open adapter: its interface index (which stands for the adapter's
//                  identity in routes), name and 128-bit GUID; closing the last reference
//                  removes an adapter this process created, with its addresses and routes
//   AdapterSession the packet session of an adapter: non-blocking receive, a wait that also
//                  wakes on the session's own shutdown event, and send
//
// Linux: linux/tun_driver (a non-persistent TUN device); tests: fake/queue_tun.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::platform {

// A 128-bit adapter GUID as a number: `high` holds bits 127..64.
struct Guid {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const Guid&, const Guid&) = default;
};

// Exactly 32 lower-case hex digits, zero-padded.
std::string to_hex(const Guid& guid);

class AdapterSession {
 public:
  virtual ~AdapterSession() = default;

  enum class Receive { Packet, Empty, Failed };
  struct Received {
    Receive kind = Receive::Empty;
    std::size_t length = 0;  // of the packet, which may be longer than the buffer was
  };
  // Takes one packet without waiting and copies what fits into `buffer`. One receive at a time
  // (the reader thread and the stack's device take turns under the packet channel's lock).
  virtual Received try_receive(std::span<std::uint8_t> buffer) = 0;
  // Waits until a packet may be ready (true), or until the shutdown event is signalled or the
  // wait fails (false).
  virtual bool wait() = 0;
  // Signals the shutdown event: the current and every later wait returns false. Any thread.
  virtual void signal_shutdown() = 0;
  // Hands one packet to the system; false when it was dropped (buffer full, session ending).
  // Several threads may send at the same time, each packet whole; a flow's packets come one at a
  // time and in order. Receiving and sending run concurrently.
  virtual bool send(ByteView packet) = 0;
  // True when send_segmented() works: the system cuts a long TCP packet into segments.
  virtual bool can_segment() const { return false; }
  // Hands one TCP packet (no IP options or extension headers) to the system, which cuts its
  // payload into segments of `segment_size` bytes and completes each segment's checksum from the
  // pseudo-header sum in the TCP checksum field. False when dropped, as send().
  virtual bool send_segmented(ByteView /*packet*/, std::uint16_t /*segment_size*/) { return false; }
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::uint32_t ifindex() const = 0;
  virtual const std::string& name() const = 0;
  virtual Guid guid() const = 0;
  // Starts the packet session; the session keeps the adapter open.
  virtual Result<std::shared_ptr<AdapterSession>> start_session() = 0;
};

class TunDriver {
 public:
  virtual ~TunDriver() = default;
  // Makes a new adapter with this name and GUID; fails when it cannot (for example when an
  // adapter of that name exists).
  virtual Result<std::shared_ptr<Adapter>> create_adapter(std::string_view name,
                                                          const Guid& guid) = 0;
  // Opens an existing adapter by name.
  virtual Result<std::shared_ptr<Adapter>> open_adapter(std::string_view name) = 0;
};

}  // namespace zq::platform
