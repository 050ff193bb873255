#pragma once
// UDP header (RFC 768) with its checksum.

#include <cstdint>

#include "rivlet/wire/address.hpp"
#include "rivlet/wire/field.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace rivlet::wire {

inline constexpr std::size_t UDP_HEADER_LEN = 8;

// UDP header (RFC 768).
namespace udp_field {
inline constexpr Field<std::uint16_t> SRC_PORT{0};
inline constexpr Field<std::uint16_t> DST_PORT{2};
inline constexpr Field<std::uint16_t> LENGTH{4};  // header and payload
inline constexpr Field<std::uint16_t> CHECKSUM{6};
}  // namespace udp_field

struct UdpHeader {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint16_t length = 0;    // header + payload
  std::uint16_t checksum = 0;  // as read; emit computes its own

  struct Parsed;
  // Bytes past the length field (padding) are not part of the payload.
  static zq::Result<Parsed> parse(zq::ByteView datagram);

  // Writes the header with `length` = 8 + payload_len and the checksum over the payload that the
  // caller has placed right behind it. A computed checksum of zero is sent as all ones.
  void emit(zq::MutableByteView out, std::size_t payload_len, const IpAddress& src,
            const IpAddress& dst) const;
};

struct UdpHeader::Parsed {
  UdpHeader header;
  zq::ByteView payload;
};

// True when the checksum is right or absent (zero, allowed over IPv4 only).
bool udp_checksum_ok(zq::ByteView datagram, const IpAddress& src, const IpAddress& dst);

}  // namespace rivlet::wire
