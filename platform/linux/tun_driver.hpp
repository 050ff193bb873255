#pragma once
// The Linux adapter: a non-persistent TUN device (IFF_TUN | IFF_NO_PI) made through the TUN
// control device. Its GUID is kept as the interface alias (32 hex digits), so the GUID can be
// read back from the running interface. Closing the device removes the interface together with
// its addresses and routes. The session waits with poll() on the device and on an eventfd that
// serves as the shutdown event.

#include <filesystem>
#include <memory>

#include "platform/route_table.hpp"
#include "platform/tun.hpp"

namespace zq::platform {

// Packets the kernel may queue for the stack to read; beyond them it drops what it routes into
// the adapter. Each TCP flow that the stack terminates may have a full receive window of packets
// waiting there at once, so the queue grows with the number of flows it should carry without
// loss: a thousand flows leave several thousand packets in it during the burst that follows a
// round of their acknowledgements. The kernel's default of 500 dropped them, and every drop
// cost its flow a retransmission time-out. The bytes held are bounded by the senders' windows,
// not by this length.
inline constexpr int ADAPTER_QUEUE_LENGTH = 16384;

// "Loads" the driver: checks that the control device (normally /dev/net/tun) can be opened.
// The error's text is "{path}: {system message}".
Result<std::shared_ptr<TunDriver>> load_tun_driver(const std::filesystem::path& control_device,
                                                   std::shared_ptr<RouteTable> routes);

}  // namespace zq::platform
