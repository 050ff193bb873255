#pragma once
// Plain values that describe the machine's network state: links, addresses and routes as the
// kernel reports them. Snapshots of these are what the route logic reasons about, so it can be
// tested with tables of rows and no kernel at all.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace zq::platform {

using IpAddress = boost::asio::ip::address;

enum class Family : std::uint8_t { V4, V6 };

inline Family family_of(const IpAddress& a) { return a.is_v6() ? Family::V6 : Family::V4; }
inline IpAddress unspecified(Family f) {
  return f == Family::V6 ? IpAddress(boost::asio::ip::address_v6::any())
                         : IpAddress(boost::asio::ip::address_v4::any());
}

// The private routing protocol number that marks the routes this service installs (the kernel's
// own values are 0 to 4; daemons use their own numbers above that).
inline constexpr std::uint8_t ROUTE_PROTOCOL = 79;
// The main routing table.
inline constexpr std::uint32_t MAIN_TABLE = 254;

// An address with its prefix length, e.g. 10.0.0.0/8.
struct IpPrefix {
  IpAddress address;
  std::uint8_t length = 0;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

// One route of the kernel's table. A route without a gateway is on-link.
struct RouteRow {
  Family family = Family::V4;
  std::uint32_t ifindex = 0;  // 0: none (e.g. an unreachable route)
  IpPrefix destination;
  std::optional<IpAddress> gateway;
  std::uint32_t priority = 0;  // the route metric; lower is preferred
  std::uint8_t protocol = 0;
  std::uint32_t table = MAIN_TABLE;
  std::uint8_t type = 1;  // RTN_UNICAST
  friend bool operator==(const RouteRow&, const RouteRow&) = default;
};

// One network interface.
struct LinkInfo {
  std::uint32_t index = 0;
  std::string name;
  bool up = false;       // administratively up
  bool running = false;  // carrier present: the interface is connected
  std::uint32_t mtu = 0;
  std::string alias;  // the interface alias (free text)
  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

// One unicast address of an interface.
struct AddressRow {
  std::uint32_t ifindex = 0;
  IpPrefix prefix;
  // The kernel will not pick it as a source: tentative, failed duplicate detection or deprecated.
  bool skip_as_source = false;
  friend bool operator==(const AddressRow&, const AddressRow&) = default;
};

}  // namespace zq::platform
