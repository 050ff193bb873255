#pragma once
// The engine's routes and the physical interface.
//
// While an engine runs, two pairs of half-size default routes (prefix length 1) on the adapter
// take precedence over the physical default route (prefix length 0) without removing it, and the
// adapter's DNS points at two public resolvers. Every socket that must not loop back into the
// adapter is tied to the physical interface by the socket hook. Here: the route set with its
// on/off switch, the search for the physical default route (pure functions over table
// snapshots, and their wrappers over the live table), the socket hook's body, and the clean-up
// of routes left by an earlier run.
//
// On Linux an interface index stands for the adapter's LUID, and a route's priority for its
// metric; the service's own routes carry the routing protocol platform::ROUTE_PROTOCOL.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/dns.hpp"
#include "platform/route_table.hpp"
#include "platform/socket_hook.hpp"
#include "platform/tun.hpp"
#include "runtime/error.hpp"

namespace zq::core {

using platform::Family;
using platform::IpAddress;
using platform::RouteRow;

// The metric that marks the bypass routes of excluded networks.
inline constexpr std::uint32_t BYPASS_METRIC = 47;

// The metric of the split routes: the lowest each family accepts.
inline constexpr std::uint32_t SPLIT_METRIC_V4 = 0;
inline constexpr std::uint32_t SPLIT_METRIC_V6 = 1;

// The resolvers of the adapter while the routes are on, in this order.
std::span<const IpAddress> adapter_dns_servers();

// The split routes of one family, in creation order.
std::vector<RouteRow> split_routes(Family family, std::uint32_t adapter);

// The adapter of the latest engine start (0 before the first); never cleared by a stop.
std::uint32_t adapter_index();
void set_adapter_index(std::uint32_t index);

// The interface of a physical default route: index and LUID (the same number on Linux). The
// gateway is no part of it.
struct PhysicalRoute {
  std::uint32_t index = 0;
  std::uint64_t luid = 0;
  friend bool operator==(const PhysicalRoute&, const PhysicalRoute&) = default;
};

// The best default route of a family outside the adapter `adapter`, from snapshots: a main
// table unicast route of prefix length 0 on a connected interface; lowest metric wins, the first
// listed among equals.
std::optional<RouteRow> find_default_route(std::span<const RouteRow> routes,
                                           std::span<const platform::LinkInfo> links, bool ipv6,
                                           std::uint32_t adapter);
// The same over the live table with adapter_index(); any failure means none.
std::optional<RouteRow> find_default_route(platform::RouteTable& table, bool ipv6);
std::optional<PhysicalRoute> physical_default_route(platform::RouteTable& table, bool ipv6);

// Creates the split routes on the adapter: the IPv4 pair always, the IPv6 pair only when the
// machine has a physical IPv6 default route. Returns the rows created, or the first error
// (context "route"); rows created before it stay installed and are not returned.
Result<std::vector<RouteRow>> add_split_routes(platform::RouteTable& table, std::uint32_t adapter);

// Deletes each row, ignoring every result.
void delete_route_rows(platform::RouteTable& table, std::span<const RouteRow> rows);

// A list of routes that owns them: discarding it deletes them from the table (failures
// ignored). Used for the bypass routes.
class OwnedRoutes {
 public:
  OwnedRoutes(std::shared_ptr<platform::RouteTable> table, std::vector<RouteRow> rows);
  OwnedRoutes(OwnedRoutes&&) noexcept = default;
  OwnedRoutes& operator=(OwnedRoutes&& other) noexcept;
  ~OwnedRoutes();
  const std::vector<RouteRow>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }

 private:
  void remove();
  std::shared_ptr<platform::RouteTable> table_;
  std::vector<RouteRow> rows_;
};

// The split routes of one engine and their switch. The routes are on exactly when rows are
// stored. Dropping the set forgets the rows without deleting them: they go with the adapter.
// set_routes calls are serialised by the set's own mutex.
class RouteSet {
 public:
  RouteSet(std::shared_ptr<platform::RouteTable> table,
           std::shared_ptr<platform::DnsConfigurator> dns,
           std::shared_ptr<platform::Adapter> adapter, std::vector<RouteRow> rows);

  // On: add the split routes (error: rows unchanged) then set the DNS servers (its error is
  // returned although the routes stay on). Off: delete the stored rows (results ignored) then
  // clear the DNS servers. Succeeds at once when already in the requested state.
  Status set_routes(bool on);
  bool is_on() const;
  std::uint32_t adapter() const { return adapter_->ifindex(); }

 private:
  std::shared_ptr<platform::RouteTable> table_;
  std::shared_ptr<platform::DnsConfigurator> dns_;
  std::shared_ptr<platform::Adapter> adapter_;  // keeps the adapter open
  mutable std::mutex mutex_;
  std::vector<RouteRow> rows_;  // guarded by mutex_
};

inline Status set_routes(RouteSet& set, bool on) { return set.set_routes(on); }

// The socket hook's body: ties `fd` to the interface of the physical default route of the
// destination's family (SO_BINDTOIFINDEX) and binds it to that interface's first usable
// address with port 0 ("already bound" counts as success). NetworkUnreachable "no network" when
// the family has no physical default route.
Status bind_to_physical_interface(platform::RouteTable& table, int fd,
                                  const IpAddress& destination);

// The hook installed by the first engine start.
platform::SocketHook physical_interface_hook(std::shared_ptr<platform::RouteTable> table);

// Deletes the routes an earlier run left: routes on the stored adapter (the interface whose
// alias is the stored GUID, if one exists), and service routes of the bypass metric with a
// non-zero prefix length on any interface. Returns how many were deleted.
std::size_t delete_stale_routes(platform::RouteTable& table, const std::filesystem::path& data_dir);

}  // namespace zq::core
