#pragma once
// An in-memory RouteTable for tests: links, addresses and routes that the test sets up, every
// change recorded, and failures injected per call. Safe for concurrent use.

#include <functional>
#include <mutex>

#include "platform/route_table.hpp"

namespace zq::platform::fake {

class RecordingRouteTable final : public RouteTable {
 public:
  // Set-up by the test.
  void put_link(const LinkInfo& link);
  void remove_link(std::uint32_t ifindex);  // and its routes and addresses, as the kernel does
  void put_address(const AddressRow& row);
  void put_route(const RouteRow& row);  // appended, not recorded as a change
  void fail_snapshots(bool fail);

  // Returns an errno for a route change to fail with, or 0 to let it through.
  using RouteFault = std::function<int(const RouteRow&, bool add)>;
  void set_route_fault(RouteFault fault);
  // Makes add_address / set_link_up fail with the errno (0: succeed).
  void set_address_fault(int code);
  void set_link_fault(int code);

  // What happened.
  std::vector<RouteRow> current_routes(Family family) const;
  std::vector<RouteRow> added_routes() const;    // successful adds, in order
  std::vector<RouteRow> deleted_routes() const;  // successful deletes, in order
  std::size_t route_calls() const;               // every add and delete, failed ones included
  std::size_t batch_calls() const;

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

 private:
  int add_route_locked(const RouteRow& row);
  int delete_route_locked(const RouteRow& row);
  bool has_link_locked(std::uint32_t ifindex) const;

  mutable std::mutex mutex_;
  std::vector<LinkInfo> links_;
  std::vector<AddressRow> addresses_;
  std::vector<RouteRow> routes_;
  std::vector<RouteRow> added_;
  std::vector<RouteRow> deleted_;
  std::size_t route_calls_ = 0;
  std::size_t batch_calls_ = 0;
  bool fail_snapshots_ = false;
  RouteFault route_fault_;
  int address_fault_ = 0;
  int link_fault_ = 0;
};

}  // namespace zq::platform::fake
