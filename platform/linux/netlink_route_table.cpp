/*
 * Translates route, link and address calls into rtnetlink messages and the kernel's answers back
 * into rows. Reads go through dump_into, which opens a socket, sends one request and hands each
 * answer to a parser. Changes go through change_once or route_batch, which ask the namespace guard
 * before opening a socket. Each call that reaches the kernel uses a fresh socket, so no state is
 * carried between calls. Reads report failure as a Result error, changes as errno values.
 */
#include "platform/linux/netlink_route_table.hpp"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "platform/linux/netlink_socket.hpp"
#include "platform/linux/netns_guard.hpp"
#include "platform/os_error.hpp"
#include "runtime/log.hpp"

namespace zq::platform {
namespace {

constexpr std::string_view LOG_TARGET = "zq_platform::netlink";

std::uint8_t af(Family f) { return f == Family::V6 ? AF_INET6 : AF_INET; }

// to_bytes gives network byte order, which is what the kernel expects, so nothing is swapped. The
// attribute's length, 4 or 16, follows from the address family.
void put_address(nlmsghdr* nlh, std::uint16_t type, const IpAddress& a) {
  if (a.is_v6()) {
    auto bytes = a.to_v6().to_bytes();
    mnl_attr_put(nlh, type, bytes.size(), bytes.data());
  } else {
    auto bytes = a.to_v4().to_bytes();
    mnl_attr_put(nlh, type, bytes.size(), bytes.data());
  }
}

// The payload length must fit the family before any byte is copied: an AF_INET attribute of 16
// bytes gives none instead of a cut-off address.
std::optional<IpAddress> read_address(const nlattr* attr, std::uint8_t family) {
  const auto length = mnl_attr_get_payload_len(attr);
  const auto* data = static_cast<const unsigned char*>(mnl_attr_get_payload(attr));
  if (family == AF_INET && length == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), data, 4);
    return IpAddress(boost::asio::ip::address_v4(b));
  }
  if (family == AF_INET6 && length == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), data, 16);
    return IpAddress(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// The attributes of one message, indexed by type.
template <std::size_t N>
struct Attributes {
  // The pointers lead into the message itself, so they are valid only while its buffer is. There
  // are N + 1 slots because types run from 0 to N inclusive.
  const nlattr* at[N + 1] = {};
  const nlattr* operator[](std::size_t i) const { return i <= N ? at[i] : nullptr; }
};

template <std::size_t N>
Attributes<N> parse_attributes(const nlmsghdr* nlh, std::size_t header_size) {
  Attributes<N> out;
  // libmnl takes a plain function pointer, so the lambda captures nothing and gets the table
  // through the data argument.
  mnl_attr_parse(
      nlh, header_size,
      [](const nlattr* attr, void* data) -> int {
        auto* table = static_cast<Attributes<N>*>(data);
        auto type = mnl_attr_get_type(attr);
        // A newer kernel may send types beyond those in the headers used to build; they are
        // skipped, as storing them would write past the array.
        if (type <= N) table->at[type] = attr;
        return MNL_CB_OK;
      },
      &out);
  return out;
}

void build_route(nlmsghdr* nlh, const RouteRow& row, bool add) {
  nlh->nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  // With both flags an existing route makes the request fail with EEXIST instead of being
  // replaced.
  if (add) nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = af(row.family);
  rtm->rtm_dst_len = row.destination.length;
  // The header field is one byte wide. Table 254 fits in it, while table 1000 is sent as RTA_TABLE
  // further down with the header left unspecified.
  rtm->rtm_table = row.table < 256 ? row.table : RT_TABLE_UNSPEC;
  rtm->rtm_protocol = row.protocol;
  rtm->rtm_type = row.type;
  if (add) {
    // An IPv4 route without a gateway reaches its destinations directly on the link, hence link
    // scope; through a gateway it is universe.
    rtm->rtm_scope = (row.gateway || row.family == Family::V6) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // matches a route of any scope
  }
  if (row.table >= 256) mnl_attr_put_u32(nlh, RTA_TABLE, row.table);
  // A default route has length 0 and carries no destination attribute.
  if (row.destination.length > 0) put_address(nlh, RTA_DST, row.destination.address);
  // A zero index is left out, so a delete without one is not tied to an interface. The same holds
  // for a missing gateway.
  if (row.ifindex != 0) mnl_attr_put_u32(nlh, RTA_OIF, row.ifindex);
  if (row.gateway) put_address(nlh, RTA_GATEWAY, *row.gateway);
  mnl_attr_put_u32(nlh, RTA_PRIORITY, row.priority);
}

std::optional<RouteRow> parse_route(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return std::nullopt;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return std::nullopt;
  // Cloned entries are cached results of route lookups, not configured routes.
  if (rtm->rtm_flags & RTM_F_CLONED) return std::nullopt;
  auto attrs = parse_attributes<RTA_MAX>(nlh, sizeof(rtmsg));
  RouteRow row;
  row.family = rtm->rtm_family == AF_INET6 ? Family::V6 : Family::V4;
  row.destination.length = rtm->rtm_dst_len;
  // Stays in place for a default route, which comes without RTA_DST: length 0 and the family's
  // unspecified address.
  row.destination.address = unspecified(row.family);
  row.protocol = rtm->rtm_protocol;
  row.type = rtm->rtm_type;
  // The attribute holds the full 32-bit table id; the one-byte header field is used only when it
  // is absent.
  row.table = attrs[RTA_TABLE] ? mnl_attr_get_u32(attrs[RTA_TABLE]) : rtm->rtm_table;
  if (attrs[RTA_DST]) {
    if (auto a = read_address(attrs[RTA_DST], rtm->rtm_family)) row.destination.address = *a;
  }
  if (attrs[RTA_GATEWAY]) row.gateway = read_address(attrs[RTA_GATEWAY], rtm->rtm_family);
  if (attrs[RTA_OIF]) row.ifindex = mnl_attr_get_u32(attrs[RTA_OIF]);
  if (attrs[RTA_PRIORITY]) row.priority = mnl_attr_get_u32(attrs[RTA_PRIORITY]);
  // A multipath route: its first next hop stands for it.
  if (row.ifindex == 0 && attrs[RTA_MULTIPATH]) {
    const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(attrs[RTA_MULTIPATH]));
    // The sizes are checked before the hop's other fields are read, so a payload too short for one
    // hop header is ignored and ifindex stays 0.
    if (mnl_attr_get_payload_len(attrs[RTA_MULTIPATH]) >= sizeof(rtnexthop) &&
        hop->rtnh_len >= sizeof(rtnexthop)) {
      row.ifindex = static_cast<std::uint32_t>(hop->rtnh_ifindex);
      // The hop's attributes start after its aligned 8-byte header. A hop of length 16 leaves 8
      // bytes, just enough for one IPv4 gateway: a 4-byte attribute header and a 4-byte address.
      int left = hop->rtnh_len - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
      const auto* attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(hop) +
                                                         RTNH_ALIGN(sizeof(rtnexthop)));
      for (; mnl_attr_ok(attr, left); attr = mnl_attr_next(attr)) {
        // Reduced by the aligned size, the same distance mnl_attr_next moves, so the count and the
        // pointer stay in step and mnl_attr_ok ends the loop when nothing is left.
        left -= static_cast<int>(MNL_ALIGN(attr->nla_len));
        if (mnl_attr_get_type(attr) == RTA_GATEWAY)
          row.gateway = read_address(attr, rtm->rtm_family);
      }
    }
  }
  return row;
}

std::optional<LinkInfo> parse_link(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWLINK) return std::nullopt;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  auto attrs = parse_attributes<IFLA_MAX>(nlh, sizeof(ifinfomsg));
  LinkInfo link;
  link.index = static_cast<std::uint32_t>(ifi->ifi_index);
  // IFF_UP is the administrative state, IFF_RUNNING the operational one; a link can be up without
  // running, for example with no cable.
  link.up = (ifi->ifi_flags & IFF_UP) != 0;
  link.running = (ifi->ifi_flags & IFF_RUNNING) != 0;
  if (attrs[IFLA_IFNAME]) link.name = mnl_attr_get_str(attrs[IFLA_IFNAME]);
  if (attrs[IFLA_MTU]) link.mtu = mnl_attr_get_u32(attrs[IFLA_MTU]);
  if (attrs[IFLA_IFALIAS]) link.alias = mnl_attr_get_str(attrs[IFLA_IFALIAS]);
  return link;
}

std::optional<AddressRow> parse_address(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWADDR) return std::nullopt;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  auto attrs = parse_attributes<IFA_MAX>(nlh, sizeof(ifaddrmsg));
  // IPv4 names the interface's own address in IFA_LOCAL (IFA_ADDRESS is the peer on
  // point-to-point links); IPv6 uses IFA_ADDRESS.
  const nlattr* attr = attrs[IFA_LOCAL] ? attrs[IFA_LOCAL] : attrs[IFA_ADDRESS];
  if (attr == nullptr) return std::nullopt;
  auto address = read_address(attr, ifa->ifa_family);
  if (!address) return std::nullopt;
  // The header has room for 8 flag bits only, so the 32-bit attribute is preferred when the kernel
  // sends it.
  std::uint32_t flags = attrs[IFA_FLAGS] ? mnl_attr_get_u32(attrs[IFA_FLAGS]) : ifa->ifa_flags;
  AddressRow row;
  row.ifindex = ifa->ifa_index;
  row.prefix = {*address, ifa->ifa_prefixlen};
  // A tentative address is still being checked for duplicates, a failed one lost that check, and a
  // deprecated one should not start new connections.
  row.skip_as_source = (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)) != 0;
  return row;
}

Result<NetlinkSocket> open_socket() { return NetlinkSocket::open(); }

// EPERM when the namespace guard forbids changes here.
int guard() {
  // The reason is logged here because callers receive only the errno.
  if (auto allowed = check_namespace_allowed(); !allowed) {
    zq::log::error(LOG_TARGET, "{}", allowed.error().text());
    return EPERM;
  }
  return 0;
}

// One change request on a socket of its own: 0, EPERM when the guard refuses, EIO when no socket
// opens, or the kernel's errno.
int change_once(const NetlinkSocket::Builder& build) {
  if (int refused = guard()) return refused;
  auto socket = open_socket();
  if (!socket) return EIO;
  return socket->request(build);
}

// What a dump (or get) request on a socket of its own gives: `build` writes the request and
// `keep` takes each answer message into the result.
template <class T>
Result<T> dump_into(const NetlinkSocket::Builder& build,
                    const std::function<void(const nlmsghdr*, T&)>& keep) {
  // The namespace guard is not asked, since reading changes nothing.
  auto socket = open_socket();
  if (!socket) return socket.error();
  T out{};
  auto status = socket->dump(build, [&](const nlmsghdr* nlh) { keep(nlh, out); });
  // Rows gathered before an error are dropped, so a caller does not mistake part of a table for
  // the whole.
  if (!status) return status.error();
  return out;
}

std::vector<int> route_batch(std::span<const RouteRow> rows, bool add) {
  // An empty list returns before the guard and the socket, so it succeeds even where changes are
  // forbidden.
  if (rows.empty()) return {};
  // A failure that concerns the whole batch is repeated for each row, so callers can still match
  // codes to rows by index: three rows refused give three times EPERM.
  if (int refused = guard()) return std::vector<int>(rows.size(), refused);
  auto socket = open_socket();
  if (!socket) return std::vector<int>(rows.size(), EIO);
  return socket->batch(rows.size(),
                       [&](std::size_t i, nlmsghdr* nlh) { build_route(nlh, rows[i], add); });
}

}  // namespace

Result<std::vector<RouteRow>> NetlinkRouteTable::routes(Family family) {
  return dump_into<std::vector<RouteRow>>(
      [&](nlmsghdr* nlh) {
        nlh->nlmsg_type = RTM_GETROUTE;
        nlh->nlmsg_flags = NLM_F_DUMP;
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = af(family);
      },
      [&](const nlmsghdr* nlh, std::vector<RouteRow>& rows) {
        // The family is checked again on each answer, so the result holds only the requested one
        // whatever the dump contains.
        if (auto row = parse_route(nlh); row && row->family == family) rows.push_back(*row);
      });
}

Result<std::vector<LinkInfo>> NetlinkRouteTable::links() {
  return dump_into<std::vector<LinkInfo>>(
      [&](nlmsghdr* nlh) {
        nlh->nlmsg_type = RTM_GETLINK;
        nlh->nlmsg_flags = NLM_F_DUMP;
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
      },
      [&](const nlmsghdr* nlh, std::vector<LinkInfo>& out) {
        if (auto link = parse_link(nlh)) out.push_back(*link);
      });
}

Result<LinkInfo> NetlinkRouteTable::link(std::uint32_t ifindex) {
  auto found = dump_into<std::optional<LinkInfo>>(
      [&](nlmsghdr* nlh) {
        // Without NLM_F_DUMP this asks for the single link named by ifi_index instead of the whole
        // list.
        nlh->nlmsg_type = RTM_GETLINK;
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
        ifi->ifi_index = static_cast<int>(ifindex);
      },
      [&](const nlmsghdr* nlh, std::optional<LinkInfo>& out) {
        if (auto link = parse_link(nlh)) out = *link;
      });
  // Two failures are kept apart: an error from the request is passed on, while a request that
  // succeeds without a link message leaves the optional empty and becomes ENODEV.
  if (!found) return std::move(found).error();
  if (!*found) return os_error(ENODEV);
  return **found;
}

Result<std::vector<AddressRow>> NetlinkRouteTable::addresses(Family family) {
  return dump_into<std::vector<AddressRow>>(
      [&](nlmsghdr* nlh) {
        nlh->nlmsg_type = RTM_GETADDR;
        nlh->nlmsg_flags = NLM_F_DUMP;
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = af(family);
      },
      [&](const nlmsghdr* nlh, std::vector<AddressRow>& out) {
        // Rows that parse_address could not read are skipped without failing the whole list.
        if (auto row = parse_address(nlh); row && family_of(row->prefix.address) == family) {
          out.push_back(*row);
        }
      });
}

int NetlinkRouteTable::add_route(const RouteRow& row) {
  // A batch of one. The span is never empty, so route_batch does not take its empty return, and
  // front() yields this row's code.
  return route_batch({&row, 1}, true).front();
}

int NetlinkRouteTable::delete_route(const RouteRow& row) {
  return route_batch({&row, 1}, false).front();
}

std::vector<int> NetlinkRouteTable::add_routes(std::span<const RouteRow> rows) {
  return route_batch(rows, true);
}

std::vector<int> NetlinkRouteTable::delete_routes(std::span<const RouteRow> rows) {
  return route_batch(rows, false);
}

int NetlinkRouteTable::add_address(std::uint32_t ifindex, const IpPrefix& prefix) {
  return change_once([&](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWADDR;
    // An address already on the interface gives EEXIST instead of being changed.
    nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = prefix.address.is_v6() ? AF_INET6 : AF_INET;
    ifa->ifa_prefixlen = prefix.length;
    // Skips duplicate address detection, so an IPv6 address is usable at once instead of staying
    // tentative for a while.
    ifa->ifa_flags = IFA_F_NODAD;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = ifindex;
    // Both attributes carry the same address because no separate peer is set; a different
    // IFA_ADDRESS would make it a point-to-point pair.
    put_address(nlh, IFA_LOCAL, prefix.address);
    put_address(nlh, IFA_ADDRESS, prefix.address);
    // The kernel prefers this attribute to the header's flags when it is present, so both carry
    // the same value.
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  });
}

int NetlinkRouteTable::set_link_up(std::uint32_t ifindex, std::uint32_t mtu) {
  return change_once([&](nlmsghdr* nlh) {
    // Without NLM_F_CREATE this changes an existing link and does not make a new one.
    nlh->nlmsg_type = RTM_NEWLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    ifi->ifi_flags = IFF_UP;
    // ifi_change is the mask of flags to alter, so the link's other flags keep their values.
    ifi->ifi_change = IFF_UP;
    mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  });
}

int NetlinkRouteTable::set_alias(std::uint32_t ifindex, std::string_view alias) {
  return change_once([&](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex);
    // The length is passed explicitly because a string_view need not end in a zero byte.
    mnl_attr_put(nlh, IFLA_IFALIAS, alias.size(), alias.data());
  });
}

}  // namespace zq::platform
