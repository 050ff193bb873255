#pragma once
// The adapter's DNS servers: set while the tunnel's routes are on, cleared when they go off and
// when the engine stops.
//
// Linux: linux/resolved_dns (per-link servers in systemd-resolved, which vanish with the link)
// and linux/resolv_conf_dns (the machine's resolver file, saved before the first change and put
// back on clear). Tests: fake/recording_dns.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/net_types.hpp"
#include "runtime/error.hpp"

namespace zq::platform {

class DnsConfigurator {
 public:
  virtual ~DnsConfigurator() = default;
  // Makes `servers`, in this order, the DNS servers of the adapter; an empty list removes what
  // was set. The error's text is the reason.
  virtual Status set_servers(std::string_view ifname, std::uint32_t ifindex,
                             std::span<const IpAddress> servers) = 0;
  // Puts back what an earlier, killed run left changed (once, at service start). Never fails.
  virtual void restore_leftovers() {}
};

}  // namespace zq::platform
