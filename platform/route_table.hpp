#pragma once
// The kernel's addresses, links and routes: read as snapshots, changed one row at a time or in
// batches. Calls that change something return the system's status code (0 or an errno value),
// which the caller maps with win32_check and its own context word.
//
// Implementations: linux/netlink_route_table (rtnetlink) and fake/recording_route_table.
// Both are safe for concurrent use.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/net_types.hpp"
#include "runtime/error.hpp"

namespace zq::platform {

class RouteTable {
 public:
  virtual ~RouteTable() = default;

  // Snapshots, in the kernel's order.
  virtual Result<std::vector<RouteRow>> routes(Family family) = 0;
  virtual Result<std::vector<LinkInfo>> links() = 0;
  virtual Result<std::vector<AddressRow>> addresses(Family family) = 0;
  virtual Result<LinkInfo> link(std::uint32_t ifindex) = 0;

  // Each returns 0 or an errno value. Adding an existing route or address gives EEXIST.
  virtual int add_route(const RouteRow& row) = 0;
  virtual int delete_route(const RouteRow& row) = 0;
  // One status per row, in order; the work may go to the kernel in batches.
  virtual std::vector<int> add_routes(std::span<const RouteRow> rows);
  virtual std::vector<int> delete_routes(std::span<const RouteRow> rows);

  // Adds a unicast address (without duplicate detection, so it is usable at once).
  virtual int add_address(std::uint32_t ifindex, const IpPrefix& prefix) = 0;
  // Sets the MTU and brings the link up.
  virtual int set_link_up(std::uint32_t ifindex, std::uint32_t mtu) = 0;
  // Sets the interface alias.
  virtual int set_alias(std::uint32_t ifindex, std::string_view alias) = 0;
};

}  // namespace zq::platform
