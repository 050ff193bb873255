/*
 * Picks direct or tunnel for a new flow from its address, the direct rules and, for TCP, a sniffed
 * name.
 */
#include "core/route_choice.hpp"

namespace zq::core {

std::string_view to_string(Route route) { return route == Route::Direct ? "direct" : "tunnel"; }

bool should_sniff(bool address_direct, const DirectRules& rules) {
  return address_direct || !rules.sites.empty();
}

Route choose_tcp_route(bool address_direct, const std::optional<std::string>& name,
                       const DirectRules& rules) {
  if (name && is_direct_site(rules, *name)) return Route::Direct;
  if (!address_direct) return Route::Tunnel;
  // Reached only for direct addresses without a direct-site name, so a name matching both lists
  // has already gone direct.
  if (name && is_tunnel_only_site(*name)) return Route::Tunnel;
  return Route::Direct;
}

Route choose_udp_route(DirectRules& rules, const IpAddress& destination, Instant now) {
  // Learned addresses are looked up only when the address rules do not match.
  if (is_direct_address(rules, destination, now) ||
      map_has_live(rules.learned_direct, destination, now)) {
    return Route::Direct;
  }
  return Route::Tunnel;
}

}  // namespace zq::core
