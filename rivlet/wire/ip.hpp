#pragma once
// IPv4 (RFC 791) and IPv6 (RFC 8200) headers: a compact value per header with `parse` and `emit`.
//
// `parse` checks every length once up front and returns the header value plus the bytes that
// follow it; `emit` writes into a buffer the caller has sized with `header_len()`.

#include <array>
#include <cstdint>

#include "rivlet/wire/address.hpp"
#include "rivlet/wire/field.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace rivlet::wire {

inline constexpr std::uint8_t PROTO_HOP_BY_HOP = 0;
inline constexpr std::uint8_t PROTO_ICMP = 1;
inline constexpr std::uint8_t PROTO_TCP = 6;
inline constexpr std::uint8_t PROTO_UDP = 17;
inline constexpr std::uint8_t PROTO_IPV6_ROUTING = 43;
inline constexpr std::uint8_t PROTO_IPV6_FRAGMENT = 44;
inline constexpr std::uint8_t PROTO_AUTH = 51;
inline constexpr std::uint8_t PROTO_ICMPV6 = 58;
inline constexpr std::uint8_t PROTO_IPV6_NO_NEXT = 59;
inline constexpr std::uint8_t PROTO_IPV6_DEST_OPTS = 60;

inline constexpr std::size_t IPV4_HEADER_LEN = 20;
inline constexpr std::size_t IPV6_HEADER_LEN = 40;
inline constexpr std::size_t IPV6_FRAGMENT_HEADER_LEN = 8;
inline constexpr std::size_t IPV4_MAX_PACKET = 65535;
inline constexpr std::uint8_t DEFAULT_TTL = 128;

// The version, first in every IP header.
inline constexpr BitField<std::uint8_t> IP_VERSION{0, 4, 4};

// IPv4 header (RFC 791 §3.1).
namespace ipv4_field {
inline constexpr BitField<std::uint8_t> VERSION = IP_VERSION;
inline constexpr BitField<std::uint8_t> IHL{0, 0, 4};  // header length in 32-bit words
inline constexpr Field<std::uint8_t> DSCP_ECN{1};
inline constexpr Field<std::uint16_t> TOTAL_LENGTH{2};
inline constexpr Field<std::uint16_t> IDENTIFICATION{4};
inline constexpr BitField<std::uint16_t> DONT_FRAGMENT{6, 14, 1};
inline constexpr BitField<std::uint16_t> MORE_FRAGMENTS{6, 13, 1};
inline constexpr BitField<std::uint16_t> FRAGMENT_OFFSET{6, 0, 13};  // in units of 8 bytes
inline constexpr Field<std::uint8_t> TTL{8};
inline constexpr Field<std::uint8_t> PROTOCOL{9};
inline constexpr Field<std::uint16_t> CHECKSUM{10};
inline constexpr ByteRange SRC{12, 4};
inline constexpr ByteRange DST{16, 4};
inline constexpr ByteRange ADDRESSES{12,
                                     8};  // source and destination, as the pseudo-header has them
inline constexpr std::size_t OPTIONS = 20;
}  // namespace ipv4_field

// IPv6 fixed header (RFC 8200 §3).
namespace ipv6_field {
inline constexpr BitField<std::uint32_t> VERSION{0, 28, 4};
inline constexpr BitField<std::uint32_t> TRAFFIC_CLASS{0, 20, 8};
inline constexpr BitField<std::uint32_t> FLOW_LABEL{0, 0, 20};
inline constexpr Field<std::uint16_t> PAYLOAD_LENGTH{4};
inline constexpr Field<std::uint8_t> NEXT_HEADER{6};
inline constexpr Field<std::uint8_t> HOP_LIMIT{7};
inline constexpr ByteRange SRC{8, 16};
inline constexpr ByteRange DST{24, 16};
inline constexpr ByteRange ADDRESSES{8, 32};
}  // namespace ipv6_field

// The start every IPv6 extension header but the fragment header shares (RFC 8200 §4).
namespace ipv6_ext_field {
inline constexpr Field<std::uint8_t> NEXT_HEADER{0};
inline constexpr Field<std::uint8_t> LENGTH{1};  // units differ: see Ipv6Header::parse
}  // namespace ipv6_ext_field

// IPv6 fragment header (RFC 8200 §4.5).
namespace ipv6_fragment_field {
inline constexpr Field<std::uint8_t> NEXT_HEADER{0};
inline constexpr BitField<std::uint16_t> OFFSET{2, 3, 13};  // in units of 8 bytes
inline constexpr BitField<std::uint16_t> MORE{2, 0, 1};
inline constexpr Field<std::uint32_t> IDENTIFICATION{4};
}  // namespace ipv6_fragment_field

struct Ipv4Header {
  std::uint8_t dscp_ecn = 0;  // the whole second byte: DSCP << 2 | ECN
  std::uint16_t identification = 0;
  bool dont_fragment = true;
  bool more_fragments = false;
  std::uint16_t fragment_offset = 0;  // in units of 8 bytes
  std::uint8_t ttl = DEFAULT_TTL;
  std::uint8_t protocol = 0;
  std::uint16_t checksum = 0;  // as read; emit computes its own
  IpAddress src;
  IpAddress dst;
  std::uint8_t options_len = 0;  // multiple of 4, at most 40
  std::array<std::uint8_t, 40> options{};
  std::uint16_t payload_len = 0;  // bytes after the header

  struct Parsed;
  // `packet` may be longer than the total length (trailing padding is cut off).
  static zq::Result<Parsed> parse(zq::ByteView packet);

  std::size_t header_len() const { return IPV4_HEADER_LEN + options_len; }
  bool is_fragment() const { return more_fragments || fragment_offset != 0; }
  // Writes the header with its checksum into out[0, header_len()).
  void emit(zq::MutableByteView out) const;
};

struct Ipv4Header::Parsed {
  Ipv4Header header;
  zq::ByteView payload;
};

struct Ipv6Header {
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;
  std::uint16_t payload_len = 0;  // everything after the fixed header, extension headers included
  std::uint8_t next_header = 0;
  std::uint8_t hop_limit = DEFAULT_TTL;
  IpAddress src;
  IpAddress dst;

  struct Parsed;
  // Parses the fixed header and steps over extension headers (hop-by-hop, routing, fragment,
  // authentication, destination options) to the upper-layer protocol.
  static zq::Result<Parsed> parse(zq::ByteView packet);

  static constexpr std::size_t header_len() { return IPV6_HEADER_LEN; }
  void emit(zq::MutableByteView out) const;
};

// IPv6 fragment extension header (RFC 8200 §4.5).
struct Ipv6FragmentHeader {
  std::uint8_t next_header = 0;
  std::uint16_t offset = 0;  // in units of 8 bytes
  bool more = false;
  std::uint32_t identification = 0;

  // `bytes` holds at least IPV6_FRAGMENT_HEADER_LEN bytes.
  static Ipv6FragmentHeader parse(zq::ByteView bytes);
  bool is_atomic() const { return offset == 0 && !more; }
  void emit(zq::MutableByteView out) const;
};

struct Ipv6Header::Parsed {
  Ipv6Header header;
  std::uint8_t protocol = 0;           // upper-layer protocol after the extension headers
  bool fragment = false;               // a non-atomic fragment: the upper layer cannot be read
  Ipv6FragmentHeader fragment_header;  // valid when `fragment`
  zq::ByteView payload;                // the upper-layer bytes (of a fragment: its part of them)
};

}  // namespace rivlet::wire
