/*
 * Turns a Target into its wire form and back, and into text for people. The wire form is a kind
 * byte, a type byte, the address and a big-endian port; a domain carries a length byte before its
 * name. Encoding picks the type from the variant's alternative, and decoding picks the alternative
 * from the type, accepting input only when its length fits exactly.
 */
#include "proto/addr.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "proto/constants.hpp"
#include "proto/encoding.hpp"
#include "runtime/byte_order.hpp"

namespace zq::proto {
namespace {

// These numbers go on the wire, where they match SOCKS5's address types, so changing one breaks
// peers that use the old value.
constexpr std::uint8_t ADDR_IPV4 = 1;
constexpr std::uint8_t ADDR_DOMAIN = 3;
constexpr std::uint8_t ADDR_IPV6 = 4;

constexpr std::size_t PORT_LEN = 2;

}  // namespace

Target target_from_socket_addr(const boost::asio::ip::address& address, std::uint16_t port,
                               TargetKind kind) {
  // An IPv4-mapped IPv6 address is not v4 here and stays a 16-byte address. A scope id is lost, as
  // to_bytes() leaves it out.
  if (address.is_v4()) return Target{kind, {TargetAddr::Ipv4{address.to_v4().to_bytes()}}, port};
  return Target{kind, {TargetAddr::Ipv6{address.to_v6().to_bytes()}}, port};
}

Bytes encode_target(const Target& target) {
  // The address bytes after the kind byte: type, then the address (a domain with its length).
  const auto [type, address, length_byte] = std::visit(
      [](const auto& a) -> std::tuple<std::uint8_t, ByteView, bool> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, TargetAddr::Ipv4>) {
          return {ADDR_IPV4, ByteView(a.octets), false};
        } else if constexpr (std::is_same_v<A, TargetAddr::Ipv6>) {
          return {ADDR_IPV6, ByteView(a.octets), false};
        } else {
          // The name is cut to MAX_TARGET_DOMAIN bytes here, before the length byte is taken from
          // the view, so the two agree. The views borrow from `target` until the copy below.
          return {ADDR_DOMAIN, as_bytes(a.name).first(std::min(a.name.size(), MAX_TARGET_DOMAIN)),
                  true};
        }
      },
      target.addr.value);

  // The exact size is reserved up front: 2 + 4 + 2 = 8 bytes for IPv4, and 2 + 1 + 5 + 2 = 10 for
  // the domain "a.com".
  Bytes out(2 + (length_byte ? 1 : 0) + address.size() + PORT_LEN);
  std::size_t at = 0;
  out[at++] = static_cast<std::uint8_t>(target.kind);
  out[at++] = type;
  if (length_byte) out[at++] = static_cast<std::uint8_t>(address.size());
  at = static_cast<std::size_t>(
      std::copy(address.begin(), address.end(), out.begin() + static_cast<std::ptrdiff_t>(at)) -
      out.begin());
  store_be16(out, at, target.port);
  return out;
}

std::optional<Target> decode_target(ByteView bytes) {
  const std::size_t n = bytes.size();
  // Kinds above 1 are refused before the cast below, so no unknown value gets into the enum.
  if (n < 2 || bytes[0] > 1) return std::nullopt;
  Target target;
  target.kind = static_cast<TargetKind>(bytes[0]);
  std::size_t addr_end;  // offset where the port must begin
  switch (bytes[1]) {
    case ADDR_IPV4: {
      addr_end = 2 + 4;
      // This protects the copy alone; whether a port follows is checked once for all types after
      // the switch.
      if (n < addr_end) return std::nullopt;
      TargetAddr::Ipv4 a;
      std::copy_n(bytes.begin() + 2, 4, a.octets.begin());
      target.addr.value = a;
      break;
    }
    case ADDR_IPV6: {
      addr_end = 2 + 16;
      if (n < addr_end) return std::nullopt;
      TargetAddr::Ipv6 a;
      std::copy_n(bytes.begin() + 2, 16, a.octets.begin());
      target.addr.value = a;
      break;
    }
    case ADDR_DOMAIN: {
      if (n < 3) return std::nullopt;
      const std::size_t m = bytes[2];
      // The check above ensures n is at least 3, so n - 3 cannot wrap around. An empty name is
      // refused.
      if (m < 1 || m > n - 3) return std::nullopt;
      const ByteView name = bytes.subspan(3, m);
      if (!is_utf8(name)) return std::nullopt;
      target.addr.value = TargetAddr::Domain{std::string(as_text(name))};
      addr_end = 3 + m;
      break;
    }
    default: return std::nullopt;
  }
  // Equality refuses both a missing port and trailing bytes: an IPv4 target must be 8 bytes, not 7
  // or 9. It also makes n - 2 the port's offset.
  if (n != addr_end + PORT_LEN) return std::nullopt;
  target.port = load_be16(bytes, n - 2);
  return target;
}

std::string to_string(const Target& target) {
  return std::visit(
      [&target](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, TargetAddr::Ipv4>) {
          return fmt::format("{}:{}", boost::asio::ip::address_v4(a.octets).to_string(),
                             target.port);
        } else if constexpr (std::is_same_v<A, TargetAddr::Ipv6>) {
          // The brackets keep the address's own colons apart from the one before the port, as in
          // [2001:db8::1]:443.
          return fmt::format("[{}]:{}", boost::asio::ip::address_v6(a.octets).to_string(),
                             target.port);
        } else {
          return fmt::format("{}:{}", a.name, target.port);
        }
      },
      target.addr.value);
}

}  // namespace zq::proto
