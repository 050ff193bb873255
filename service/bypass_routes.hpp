#pragma once
// Bypass routes: the networks of the connect request's exclusion list go around the tunnel, one
// route per network through the machine's physical default gateway, marked with the service's
// routing protocol and the bypass metric (47) so that a later run can find leftovers. The
// returned list owns its routes: discarding it deletes them.
//
// All routes of one call go to the kernel in batches, so even 10,000 networks take a moment only.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/routes.hpp"
#include "platform/route_table.hpp"

namespace zq::win {

// "address/prefix" with Unicode white space around either part; the prefix is a decimal 0-255
// (not checked against the family: the system refuses an impossible one).
std::optional<platform::IpPrefix> parse_bypass_entry(std::string_view entry);

// None for an empty list (and no log line); else the routes created, possibly none. Entries that
// do not read, whose family has no physical default route, or that the system refuses are
// skipped. Logs INFO "bypass: {} of {} networks around the tunnel ({} ms)".
std::optional<core::OwnedRoutes> add_bypass_routes(std::shared_ptr<platform::RouteTable> table,
                                                   std::span<const std::string> exclude);

// Deletes every route of a present list (failures ignored) and leaves none.
void remove_bypass_routes(std::optional<core::OwnedRoutes>& routes);

}  // namespace zq::win
