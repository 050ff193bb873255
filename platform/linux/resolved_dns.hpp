#pragma once
// DNS through systemd-resolved: the adapter's link gets the servers and the routing domain
// "~." (every name is asked there first); clearing reverts the link. Settings of a link vanish
// with it. Runs the resolvectl tool without a shell; the interface name is our own.

#include "platform/dns.hpp"

namespace zq::platform {

// True when systemd-resolved runs on this machine.
bool resolved_running();

class ResolvedDns final : public DnsConfigurator {
 public:
  Status set_servers(std::string_view ifname, std::uint32_t ifindex,
                     std::span<const IpAddress> servers) override;
};

}  // namespace zq::platform
