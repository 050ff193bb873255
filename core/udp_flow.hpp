#pragma once
// The task of one UDP flow (one source and destination pair) captured by the stack. The route is
// decided once, from the destination: direct for a direct network or a live address learned for a
// direct site, else the tunnel. Datagrams then go both ways until either side ends.
//
// Tunnelled flows to port 53 carry DNS: while the profile has direct sites or networks, their
// answers are read on the way back (never changed) and the addresses of direct sites and of
// tunnel-only services are learned for later flows (dns_snoop.hpp).

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/connect_context.hpp"
#include "core/direct_rules.hpp"
#include "core/flow_stream.hpp"
#include "core/link_status.hpp"

namespace zq::core {

// The stack hands over whole datagrams (fragments reassembled), up to what UDP carries: a
// smaller buffer would cut them.
inline constexpr std::size_t kUdpApplicationBuffer = 65536;
inline constexpr std::size_t kUdpNetworkBuffer = 65536;

boost::asio::awaitable<void> udp_flow_task(std::unique_ptr<UdpFlowStream> stream,
                                           std::shared_ptr<LinkStatus> link,
                                           std::shared_ptr<ConnectContext> context,
                                           std::shared_ptr<DirectRules> rules);

}  // namespace zq::core
