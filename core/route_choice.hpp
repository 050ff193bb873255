#pragma once
// Where a new flow goes: directly through the physical interface or through the tunnel.

#include <optional>
#include <string_view>

#include "core/direct_rules.hpp"

namespace zq::core {

enum class Route { Direct, Tunnel };

std::string_view to_string(Route route);

// A TCP flow is sniffed only when the answer can depend on its first bytes: its destination is
// in a direct network, or there are direct sites whose names it might carry.
bool should_sniff(bool address_direct, const DirectRules& rules);

// The route of a TCP flow, from whether its destination is a direct address and the name sniffed
// from its first bytes, by these rules in order:
//   1. a name that is a direct site goes direct;
//   2. a destination outside the direct networks goes through the tunnel;
//   3. a name under a tunnel-only suffix goes through the tunnel;
//   4. everything else (a direct destination) goes direct.
Route choose_tcp_route(bool address_direct, const std::optional<std::string>& name,
                       const DirectRules& rules);

// A UDP flow goes direct when its destination is a direct address or a live learned address of a
// direct site; it is decided once, from the destination alone.
Route choose_udp_route(DirectRules& rules, const IpAddress& destination, Instant now);

}  // namespace zq::core
