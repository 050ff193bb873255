#pragma once
// The RouteTable of the running kernel, over rtnetlink. Every call opens its own netlink socket
// in the calling thread's network namespace, so the object is safe for concurrent use.
// Calls that change something are refused with EPERM (and a log line) where the namespace guard
// forbids changes (tests in the machine's own namespace).

#include "platform/route_table.hpp"

namespace zq::platform {

class NetlinkRouteTable final : public RouteTable {
 public:
  Result<std::vector<RouteRow>> routes(Family family) override;
  Result<std::vector<LinkInfo>> links() override;
  Result<std::vector<AddressRow>> addresses(Family family) override;
  Result<LinkInfo> link(std::uint32_t ifindex) override;

  int add_route(const RouteRow& row) override;
  int delete_route(const RouteRow& row) override;
  std::vector<int> add_routes(std::span<const RouteRow> rows) override;
  std::vector<int> delete_routes(std::span<const RouteRow> rows) override;

  int add_address(std::uint32_t ifindex, const IpPrefix& prefix) override;
  int set_link_up(std::uint32_t ifindex, std::uint32_t mtu) override;
  int set_alias(std::uint32_t ifindex, std::string_view alias) override;
};

}  // namespace zq::platform
