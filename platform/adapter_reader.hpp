#pragma once
// The adapter reader: a dedicated thread, "wintun-read", that moves every packet the system
// routes into the adapter into the packet channel. Reading blocks, so it never runs on a
// run-time thread. It ends silently when the session's shutdown event fires, the channel's
// receiver is gone, or the session fails; then it drops its session reference and closes the
// channel from the sending side (the stack then reads end of input).

#include <memory>
#include <thread>

#include "platform/packet_channel.hpp"
#include "platform/tun.hpp"
#include "runtime/error.hpp"

namespace zq::platform {

// Non-blocking receive attempts before the reader sleeps on the session's events.
inline constexpr int RECEIVE_TRIES = 5;

// The thread body.
void adapter_read_loop(std::shared_ptr<AdapterSession> session, PacketSender packets);

// Starts the thread named "wintun-read". The caller may join it (stop does, so that the adapter
// is closed before stop returns) or detach it.
Result<std::thread> start_adapter_reader(std::shared_ptr<AdapterSession> session, PacketSender packets);

}  // namespace zq::platform
