/*
 * Steers the machine's traffic into the adapter while keeping chosen sockets on the physical
 * interface. Split routes and DNS servers are switched together by the route set, whose stored
 * rows double as its on/off state. The socket hook looks up the physical default route afresh for
 * each socket, and that search skips the adapter recorded by set_adapter_index, so the index must
 * be set before the live lookups can exclude it. Routes that outlived an earlier run are found
 * again by adapter alias or by protocol and metric.
 */
#include "core/routes.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include "core/adapter_guid.hpp"
#include "platform/os_error.hpp"

namespace zq::core {
namespace {

using boost::asio::ip::make_address;

// Relaxed access is enough: the index is a lone value and no other data is published through it.
std::atomic<std::uint32_t> latest_adapter{0};

RouteRow split_row(Family family, std::uint32_t adapter, const char* destination) {
  RouteRow row;
  row.family = family;
  row.ifindex = adapter;
  row.destination = {make_address(destination), 1};
  row.gateway = std::nullopt;  // on-link
  // The lowest metric each family takes: an IPv6 route of metric 0 gets the kernel's default
  // of 1024 instead, which would tie with the physical default routes.
  row.priority = family == Family::V4 ? SPLIT_METRIC_V4 : SPLIT_METRIC_V6;
  row.protocol = platform::ROUTE_PROTOCOL;
  return row;
}

bool is_link_local(const IpAddress& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
  auto b = a.to_v6().to_bytes();
  // The mask keeps the top two bits of the second byte, so 0x80 to 0xbf match: fe80 and febf are
  // link-local, fec0 is not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
}

}  // namespace

std::span<const IpAddress> adapter_dns_servers() {
  // Static storage keeps the returned span valid after the call.
  static const std::array<IpAddress, 2> servers{make_address("1.1.1.1"), make_address("8.8.8.8")};
  return servers;
}

std::vector<RouteRow> split_routes(Family family, std::uint32_t adapter) {
  // Two /1 routes cover the whole family: first octets 0 to 127 match one, 128 to 255 the other.
  // Being longer than /0, they win over the default route whatever its metric.
  if (family == Family::V4)
    return {split_row(family, adapter, "0.0.0.0"), split_row(family, adapter, "128.0.0.0")};
  return {split_row(family, adapter, "::"), split_row(family, adapter, "8000::")};
}

std::uint32_t adapter_index() { return latest_adapter.load(std::memory_order_relaxed); }
void set_adapter_index(std::uint32_t index) {
  latest_adapter.store(index, std::memory_order_relaxed);
}

std::optional<RouteRow> find_default_route(std::span<const RouteRow> routes,
                                           std::span<const platform::LinkInfo> links, bool ipv6,
                                           std::uint32_t adapter) {
  const Family family = ipv6 ? Family::V6 : Family::V4;
  std::optional<RouteRow> best;
  std::uint64_t best_cost = 0;
  for (const auto& row : routes) {
    // Leaving out the adapter keeps the tunnel's own routes from being mistaken for the physical
    // way out. With adapter 0 nothing more is excluded, as rows of index 0 are skipped anyway.
    if (row.family != family || row.ifindex == 0 || row.ifindex == adapter) continue;
    if (row.destination.length != 0 || row.table != platform::MAIN_TABLE || row.type != 1) continue;
    auto link = std::find_if(links.begin(), links.end(),
                             [&](const platform::LinkInfo& l) { return l.index == row.ifindex; });
    // A route whose interface is absent from the link snapshot is skipped as well; the two
    // snapshots are taken one after the other and may differ.
    if (link == links.end() || !link->up || !link->running) continue;
    // Linux has no interface metric: the route's own metric is the whole cost.
    const std::uint64_t cost = row.priority;
    // The strict comparison keeps the earlier row on a tie: metrics 100, 50, 50 select the second
    // row.
    if (!best || cost < best_cost) {
      best = row;
      best_cost = cost;
    }
  }
  return best;
}

std::optional<RouteRow> find_default_route(platform::RouteTable& table, bool ipv6) {
  auto routes = table.routes(ipv6 ? Family::V6 : Family::V4);
  if (!routes) return std::nullopt;
  auto links = table.links();
  if (!links) return std::nullopt;
  return find_default_route(*routes, *links, ipv6, adapter_index());
}

std::optional<PhysicalRoute> physical_default_route(platform::RouteTable& table, bool ipv6) {
  auto row = find_default_route(table, ipv6);
  if (!row) return std::nullopt;
  return PhysicalRoute{row->ifindex, row->ifindex};
}

Result<std::vector<RouteRow>> add_split_routes(platform::RouteTable& table, std::uint32_t adapter) {
  const bool ipv6 = physical_default_route(table, true).has_value();
  std::vector<RouteRow> rows = split_routes(Family::V4, adapter);
  if (ipv6) {
    auto v6 = split_routes(Family::V6, adapter);
    rows.insert(rows.end(), v6.begin(), v6.end());
  }
  std::vector<RouteRow> created;
  for (const auto& row : rows) {
    if (auto status = platform::win32_check(table.add_route(row), "route"); !status)
      return status.error();
    created.push_back(row);
  }
  return created;
}

void delete_route_rows(platform::RouteTable& table, std::span<const RouteRow> rows) {
  if (!rows.empty()) (void)table.delete_routes(rows);
}

OwnedRoutes::OwnedRoutes(std::shared_ptr<platform::RouteTable> table, std::vector<RouteRow> rows)
    : table_(std::move(table)), rows_(std::move(rows)) {}

OwnedRoutes& OwnedRoutes::operator=(OwnedRoutes&& other) noexcept {
  if (this != &other) {
    // The routes held so far must leave the table before their rows are overwritten, or nothing
    // would remember to delete them. The self-assignment test above keeps this from deleting the
    // object's own rows.
    remove();
    table_ = std::move(other.table_);
    rows_ = std::move(other.rows_);
  }
  return *this;
}

OwnedRoutes::~OwnedRoutes() { remove(); }

void OwnedRoutes::remove() {
  // A moved-from object has a null table, so its destructor deletes nothing and the routes stay
  // with the new owner.
  if (table_) delete_route_rows(*table_, rows_);
  rows_.clear();
  table_.reset();
}

RouteSet::RouteSet(std::shared_ptr<platform::RouteTable> table,
                   std::shared_ptr<platform::DnsConfigurator> dns,
                   std::shared_ptr<platform::Adapter> adapter, std::vector<RouteRow> rows)
    : table_(std::move(table)),
      dns_(std::move(dns)),
      adapter_(std::move(adapter)),
      rows_(std::move(rows)) {}

bool RouteSet::is_on() const {
  // set_routes holds this mutex through its table and DNS calls, so the answer waits for a switch
  // in progress.
  std::lock_guard lock(mutex_);
  return !rows_.empty();
}

Status RouteSet::set_routes(bool on) {
  std::lock_guard lock(mutex_);
  if (!rows_.empty() == on) return {};
  if (on) {
    auto rows = add_split_routes(*table_, adapter_->ifindex());
    if (!rows) return rows.error();
    // Stored before the DNS call, so that if that call fails the set still counts as on and a
    // later switch-off deletes these routes.
    rows_ = std::move(*rows);
    return dns_->set_servers(adapter_->name(), adapter_->ifindex(), adapter_dns_servers());
  }
  // Emptying the stored rows first makes the set count as off even if clearing the DNS servers
  // fails.
  auto rows = std::exchange(rows_, {});
  delete_route_rows(*table_, rows);
  return dns_->set_servers(adapter_->name(), adapter_->ifindex(), {});
}

Status bind_to_physical_interface(platform::RouteTable& table, int fd,
                                  const IpAddress& destination) {
  const bool ipv6 = destination.is_v6();
  auto route = physical_default_route(table, ipv6);
  if (!route) return Error(ErrorKind::NetworkUnreachable, "no network");

  const int index = static_cast<int>(route->index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
    return platform::os_error(errno);
  }
  auto addresses = table.addresses(ipv6 ? Family::V6 : Family::V4);
  // The socket is already tied to the interface, so a missing source address is no error: the
  // choice is left to the kernel.
  if (!addresses) return {};
  auto usable =
      std::find_if(addresses->begin(), addresses->end(), [&](const platform::AddressRow& a) {
        // A link-local source would not serve destinations beyond the link.
        return a.ifindex == route->index && !a.skip_as_source && !is_link_local(a.prefix.address);
      });
  if (usable == addresses->end()) return {};

  // Zeroing the storage leaves the port at 0, which lets the kernel choose one.
  sockaddr_storage local{};
  socklen_t length = 0;
  if (ipv6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&local);
    sin6->sin6_family = AF_INET6;
    auto bytes = usable->prefix.address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), sin6->sin6_addr.s6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&local);
    sin->sin_family = AF_INET;
    // to_uint gives host byte order, while the socket address needs network order.
    sin->sin_addr.s_addr = htonl(usable->prefix.address.to_v4().to_uint());
    length = sizeof(sockaddr_in);
  }
  // bind reports EINVAL for a socket that already has a local address, which is left as it is.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 && errno != EINVAL) {
    return platform::os_error(errno);
  }
  return {};
}

platform::SocketHook physical_interface_hook(std::shared_ptr<platform::RouteTable> table) {
  // The hook shares ownership of the table, so the table lives as long as the hook. The port plays
  // no part in the choice.
  return [table = std::move(table)](int fd, const IpAddress& destination, std::uint16_t) {
    return bind_to_physical_interface(*table, fd, destination);
  };
}

std::size_t delete_stale_routes(platform::RouteTable& table,
                                const std::filesystem::path& data_dir) {
  // The stored GUID names the adapter through its alias; no such interface: only the second rule.
  std::optional<std::uint32_t> adapter;
  const std::string alias = platform::to_hex(read_adapter_guid(data_dir));
  if (auto links = table.links()) {
    for (const auto& l : *links) {
      if (l.alias == alias) adapter = l.index;
    }
  }
  std::size_t deleted = 0;
  for (Family family : {Family::V4, Family::V6}) {
    auto routes = table.routes(family);
    // A family whose routes cannot be read is passed over, and the other is still cleaned.
    if (!routes) continue;
    std::vector<RouteRow> stale;
    for (const auto& row : *routes) {
      if (row.table != platform::MAIN_TABLE) continue;
      const bool on_adapter = adapter && row.ifindex == *adapter;
      // All three marks are required, so another program's route of metric 47 stays. This rule
      // needs no adapter and works even when the alias matched nothing.
      const bool bypass = row.protocol == platform::ROUTE_PROTOCOL &&
                          row.priority == BYPASS_METRIC && row.destination.length != 0;
      if (on_adapter || bypass) stale.push_back(row);
    }
    if (stale.empty()) continue;
    // Only status 0 counts: results 0, 3, 0 add 2.
    for (int status : table.delete_routes(stale)) deleted += status == 0 ? 1 : 0;
  }
  return deleted;
}

}  // namespace zq::core
