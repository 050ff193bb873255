#pragma once
// The adapter reader: a dedicated thread, "wintun-read", that moves every packet the system
// routes into the adapter into the packet channel while the stack does not read the adapter
// itself. Reading blocks, so it never runs on a run-time thread. It ends silently when the
// session's shutdown event fires, the channel's receiver is gone, or the session fails; then it
// drops its session reference and closes the channel from the sending side (the stack then reads
// end of input).

#include <chrono>
#include <memory>
#include <thread>

#include "platform/packet_channel.hpp"
#include "platform/tun.hpp"
#include "runtime/error.hpp"

namespace zq::platform {

// Non-blocking receive attempts before the reader sleeps on the session's events.
inline constexpr int RECEIVE_TRIES = 5;

// While the stack reads the session itself (packet_channel.hpp) the reader keeps off the
// session's events, whose every wake-up the sending kernel pays for: it receives once the stack
// sleeps, or when the stack has not slept for this long (a busy stack still gets its queue).
inline constexpr std::chrono::milliseconds STACK_BUSY{1};

// The thread body.
void adapter_read_loop(std::shared_ptr<AdapterSession> session, PacketSender packets);

// Starts the thread named "wintun-read". The caller may join it (stop does, so that the adapter
// is closed before stop returns) or detach it.
Result<std::thread> start_adapter_reader(std::shared_ptr<AdapterSession> session,
                                         PacketSender packets);

}  // namespace zq::platform
