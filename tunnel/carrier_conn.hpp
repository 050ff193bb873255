#pragma once
// What a carrier connection offers the session: two bounded channels of byte messages and a guard.
//
// Each message is one Noise message, the payload of one record (at most MAX_RECORD bytes). The
// carrier frames outgoing messages as records and cuts incoming bytes back into them; the session
// never sees record headers.

#include <memory>

#include "runtime/bytes.hpp"
#include "runtime/channel.hpp"

namespace zq::tunnel {

struct CarrierConn {
  // Messages from the relay in arrival order (capacity 8). Ends when the carrier can deliver
  // nothing more.
  rt::Receiver<Bytes> incoming;
  // Messages to the relay in sending order (capacity 8). A send waits while 8 are queued and fails
  // once the carrier stopped reading.
  rt::Sender<Bytes> outgoing;
  // Keeps the carrier's per-connection resources alive; the session drops it with the channels.
  std::shared_ptr<void> guard;
};

}  // namespace zq::tunnel
