/*
 * Holds links, addresses and routes in vectors and answers changes with errno values, as the
 * kernel would. One mutex guards everything: public methods take it, and the helpers ending in
 * _locked expect it held, so a batch runs as one uninterrupted step. A route change is counted,
 * offered to the fault hook, checked, and only then applied and logged. The test's set-up methods
 * write the vectors directly, without those checks or logs.
 */
#include "platform/fake/recording_route_table.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/os_error.hpp"

namespace zq::platform::fake {
namespace {

// The kernel tells routes apart by these fields.
bool same_route(const RouteRow& a, const RouteRow& b) {
  // Gateway, protocol and type are left out, so a second route that differs only in its gateway
  // counts as a duplicate.
  return a.family == b.family && a.destination == b.destination && a.table == b.table &&
         a.priority == b.priority && a.ifindex == b.ifindex;
}

// A delete names a route by the fields it sets.
bool matches_delete(const RouteRow& installed, const RouteRow& request) {
  // In the request, ifindex 0, no gateway and protocol 0 act as wildcards: ifindex 0 matches a
  // route on interface 40 or 41, while 41 matches only the latter. Table and priority must be
  // equal even when they are 0.
  return installed.family == request.family && installed.destination == request.destination &&
         installed.table == request.table && installed.priority == request.priority &&
         (request.ifindex == 0 || installed.ifindex == request.ifindex) &&
         (!request.gateway || installed.gateway == request.gateway) &&
         (request.protocol == 0 || installed.protocol == request.protocol);
}

}  // namespace

void RecordingRouteTable::put_link(const LinkInfo& link) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(links_.begin(), links_.end(),
                         [&](const LinkInfo& l) { return l.index == link.index; });
  // Replacing a link keeps its place in the list and leaves its routes and addresses alone.
  if (it != links_.end())
    *it = link;
  else
    links_.push_back(link);
}

void RecordingRouteTable::remove_link(std::uint32_t ifindex) {
  std::lock_guard lock(mutex_);
  std::erase_if(links_, [&](const LinkInfo& l) { return l.index == ifindex; });
  std::erase_if(addresses_, [&](const AddressRow& a) { return a.ifindex == ifindex; });
  // These routes do not enter deleted_, which holds only deletions asked for through delete_route
  // or delete_routes.
  std::erase_if(routes_, [&](const RouteRow& r) { return r.ifindex == ifindex; });
}

void RecordingRouteTable::put_address(const AddressRow& row) {
  std::lock_guard lock(mutex_);
  // No check for a known link or a duplicate, so a test can set up states that add_address would
  // refuse.
  addresses_.push_back(row);
}

void RecordingRouteTable::put_route(const RouteRow& row) {
  std::lock_guard lock(mutex_);
  routes_.push_back(row);
}

void RecordingRouteTable::fail_snapshots(bool fail) {
  std::lock_guard lock(mutex_);
  fail_snapshots_ = fail;
}

void RecordingRouteTable::set_route_fault(RouteFault fault) {
  std::lock_guard lock(mutex_);
  route_fault_ = std::move(fault);
}

void RecordingRouteTable::set_address_fault(int code) {
  std::lock_guard lock(mutex_);
  address_fault_ = code;
}

void RecordingRouteTable::set_link_fault(int code) {
  std::lock_guard lock(mutex_);
  link_fault_ = code;
}

std::vector<RouteRow> RecordingRouteTable::current_routes(Family family) const {
  std::lock_guard lock(mutex_);
  std::vector<RouteRow> out;
  for (const auto& r : routes_) {
    if (r.family == family) out.push_back(r);
  }
  return out;
}

std::vector<RouteRow> RecordingRouteTable::added_routes() const {
  std::lock_guard lock(mutex_);
  return added_;
}

std::vector<RouteRow> RecordingRouteTable::deleted_routes() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

std::size_t RecordingRouteTable::route_calls() const {
  std::lock_guard lock(mutex_);
  return route_calls_;
}

std::size_t RecordingRouteTable::batch_calls() const {
  std::lock_guard lock(mutex_);
  return batch_calls_;
}

Result<std::vector<RouteRow>> RecordingRouteTable::routes(Family family) {
  {
    // The lock must be released before current_routes, which takes the same non-recursive mutex;
    // holding it across the call would deadlock.
    std::lock_guard lock(mutex_);
    if (fail_snapshots_) return os_error(EIO);
  }
  return current_routes(family);
}

Result<std::vector<LinkInfo>> RecordingRouteTable::links() {
  std::lock_guard lock(mutex_);
  if (fail_snapshots_) return os_error(EIO);
  return links_;
}

Result<std::vector<AddressRow>> RecordingRouteTable::addresses(Family family) {
  std::lock_guard lock(mutex_);
  if (fail_snapshots_) return os_error(EIO);
  std::vector<AddressRow> out;
  for (const auto& a : addresses_) {
    if (family_of(a.prefix.address) == family) out.push_back(a);
  }
  return out;
}

Result<LinkInfo> RecordingRouteTable::link(std::uint32_t ifindex) {
  std::lock_guard lock(mutex_);
  if (fail_snapshots_) return os_error(EIO);
  for (const auto& l : links_) {
    if (l.index == ifindex) return l;
  }
  // An unknown index gives ENODEV, which keeps it apart from the EIO of a failed snapshot.
  return os_error(ENODEV);
}

bool RecordingRouteTable::has_link_locked(std::uint32_t ifindex) const {
  return std::any_of(links_.begin(), links_.end(),
                     [&](const LinkInfo& l) { return l.index == ifindex; });
}

int RecordingRouteTable::add_route_locked(const RouteRow& row) {
  ++route_calls_;
  if (route_fault_) {
    // The hook runs with mutex_ held, so it must not call back into this table. It sees the row
    // before the checks below, and a non-zero code leaves the table unchanged.
    if (int code = route_fault_(row, true)) return code;
  }
  // Index 0 means no interface was named and skips the link check.
  if (row.ifindex != 0 && !has_link_locked(row.ifindex)) return ENODEV;
  const unsigned width = row.family == Family::V6 ? 128 : 32;
  // An IPv4 row with length 33 fails here, as does a row whose address is of the other family. An
  // unknown link is reported first, so such a row gives ENODEV instead.
  if (row.destination.length > width || family_of(row.destination.address) != row.family) {
    return EINVAL;
  }
  for (const auto& r : routes_) {
    if (same_route(r, row)) return EEXIST;
  }
  routes_.push_back(row);
  added_.push_back(row);
  return 0;
}

int RecordingRouteTable::delete_route_locked(const RouteRow& row) {
  ++route_calls_;
  if (route_fault_) {
    if (int code = route_fault_(row, false)) return code;
  }
  // Takes the first match in insertion order, so a request with wildcards removes one route per
  // call, even when several fit.
  auto it = std::find_if(routes_.begin(), routes_.end(),
                         [&](const RouteRow& r) { return matches_delete(r, row); });
  if (it == routes_.end()) return ESRCH;
  // Logs the installed row, not the request, so fields the request left open are filled in. The
  // copy must come before the erase, which invalidates the iterator.
  deleted_.push_back(*it);
  routes_.erase(it);
  return 0;
}

int RecordingRouteTable::add_route(const RouteRow& row) {
  std::lock_guard lock(mutex_);
  return add_route_locked(row);
}

int RecordingRouteTable::delete_route(const RouteRow& row) {
  std::lock_guard lock(mutex_);
  return delete_route_locked(row);
}

std::vector<int> RecordingRouteTable::add_routes(std::span<const RouteRow> rows) {
  std::lock_guard lock(mutex_);
  ++batch_calls_;
  std::vector<int> out;
  // A failing row does not stop the rest, and each row sees the effect of those before it: the
  // same new row given twice yields 0, then EEXIST.
  for (const auto& r : rows) out.push_back(add_route_locked(r));
  return out;
}

std::vector<int> RecordingRouteTable::delete_routes(std::span<const RouteRow> rows) {
  std::lock_guard lock(mutex_);
  ++batch_calls_;
  std::vector<int> out;
  // Codes stay in row order. Two equal requests for a single installed route give 0, then ESRCH.
  for (const auto& r : rows) out.push_back(delete_route_locked(r));
  return out;
}

int RecordingRouteTable::add_address(std::uint32_t ifindex, const IpPrefix& prefix) {
  std::lock_guard lock(mutex_);
  if (address_fault_) return address_fault_;
  if (!has_link_locked(ifindex)) return ENODEV;
  for (const auto& a : addresses_) {
    // Duplicates are judged per interface; the same prefix on another link is accepted.
    if (a.ifindex == ifindex && a.prefix == prefix) return EEXIST;
  }
  addresses_.push_back({ifindex, prefix, false});
  return 0;
}

int RecordingRouteTable::set_link_up(std::uint32_t ifindex, std::uint32_t mtu) {
  std::lock_guard lock(mutex_);
  if (link_fault_) return link_fault_;
  for (auto& l : links_) {
    if (l.index == ifindex) {
      // Both flags go on together, so a test need not wait for the link to start running. An
      // injected fault returns earlier and leaves the link as it was.
      l.up = true;
      l.running = true;
      l.mtu = mtu;
      return 0;
    }
  }
  return ENODEV;
}

int RecordingRouteTable::set_alias(std::uint32_t ifindex, std::string_view alias) {
  std::lock_guard lock(mutex_);
  // Neither link_fault_ nor address_fault_ applies to aliases; only an unknown index fails.
  for (auto& l : links_) {
    if (l.index == ifindex) {
      l.alias = std::string(alias);
      return 0;
    }
  }
  return ENODEV;
}

}  // namespace zq::platform::fake
