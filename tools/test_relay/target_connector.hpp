#pragma once
// The relay's stream handler: connects each stream the client opens to its target and copies
// bytes (TCP) or datagrams (UDP) both ways. Only targets the policy allows are reached: loopback
// by default, plus networks a test adds (its own namespaces); any other target's stream is closed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "proto/addr.hpp"
#include "tunnel/mux_peer.hpp"

namespace zq::relay {

struct TargetPolicy {
  // Networks (address, prefix length) besides loopback that may be reached.
  std::vector<std::pair<boost::asio::ip::address, int>> extra_networks;

  bool allows(const boost::asio::ip::address& address) const;
};

struct TargetCounters {
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> refused{0};
};

tunnel::MuxPeer::StreamHandler connect_targets(TargetPolicy policy,
                                               std::shared_ptr<TargetCounters> counters);

}  // namespace zq::relay
