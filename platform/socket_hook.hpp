#pragma once
// The process-wide socket hook: a slot, set at most once, holding the function that ties an
// outbound socket to the physical interface before it connects or sends (so that the service's
// own traffic never loops back into its adapter). Every outbound connection calls it with the
// fresh socket and the address the socket is meant for; an empty slot means no binding.
// Reading the slot takes no lock.

#include <cstdint>
#include <functional>

#include "platform/net_types.hpp"
#include "runtime/error.hpp"

namespace zq::platform {

using SocketHook = std::function<Status(int fd, const IpAddress& destination, std::uint16_t port)>;

// Stores `hook` when the slot is empty; returns whether it was stored.
bool install_socket_hook(SocketHook hook);

// The installed hook, or null.
const SocketHook* socket_hook();

// For tests: empties the slot. Only while no other thread can read it.
void reset_socket_hook_for_tests();

}  // namespace zq::platform
