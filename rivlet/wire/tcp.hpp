#pragma once
// TCP header (RFC 9293 §3.1) with its options and checksum.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rivlet/wire/address.hpp"
#include "rivlet/wire/field.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace rivlet::wire {

inline constexpr std::size_t TCP_HEADER_LEN = 20;
inline constexpr std::size_t TCP_MAX_OPTIONS = 40;

namespace tcp_flags {
inline constexpr std::uint16_t FIN = 0x001;
inline constexpr std::uint16_t SYN = 0x002;
inline constexpr std::uint16_t RST = 0x004;
inline constexpr std::uint16_t PSH = 0x008;
inline constexpr std::uint16_t ACK = 0x010;
inline constexpr std::uint16_t URG = 0x020;
inline constexpr std::uint16_t ECE = 0x040;
inline constexpr std::uint16_t CWR = 0x080;
inline constexpr std::uint16_t NS = 0x100;
}  // namespace tcp_flags

// TCP header (RFC 9293 §3.1; NS from RFC 3540).
namespace tcp_field {
inline constexpr Field<std::uint16_t> SRC_PORT{0};
inline constexpr Field<std::uint16_t> DST_PORT{2};
inline constexpr Field<std::uint32_t> SEQ{4};
inline constexpr Field<std::uint32_t> ACK{8};
inline constexpr BitField<std::uint8_t> DATA_OFFSET{12, 4, 4};  // header length in 32-bit words
inline constexpr BitField<std::uint16_t> FLAGS{12, 0, 9};       // tcp_flags bits, NS included
inline constexpr Field<std::uint16_t> WINDOW{14};
inline constexpr Field<std::uint16_t> CHECKSUM{16};
inline constexpr Field<std::uint16_t> URGENT{18};
inline constexpr std::size_t OPTIONS = 20;
}  // namespace tcp_field

inline constexpr std::uint8_t TCP_OPTION_END = 0;
inline constexpr std::uint8_t TCP_OPTION_NOP = 1;
inline constexpr std::uint8_t TCP_OPTION_MSS = 2;

struct TcpHeader {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint16_t flags = 0;  // tcp_flags bits, NS included
  std::uint16_t window = 0;
  std::uint16_t checksum = 0;  // as read; emit computes its own
  std::uint16_t urgent = 0;
  std::uint8_t options_len = 0;  // raw option bytes, padded to a multiple of 4 by emit
  std::array<std::uint8_t, TCP_MAX_OPTIONS> options{};

  struct Parsed;
  static zq::Result<Parsed> parse(zq::ByteView segment);

  std::size_t header_len() const { return TCP_HEADER_LEN + ((options_len + 3u) & ~3u); }
  bool has(std::uint16_t flag) const { return (flags & flag) != 0; }

  // Sets one maximum-segment-size option per value; fails when they need more than 40 bytes.
  zq::Status set_mss_options(std::span<const std::uint16_t> values);
  // The first maximum-segment-size option, if any is present and well formed.
  std::optional<std::uint16_t> mss() const;

  // Writes the header into out[0, header_len()) and the checksum over it and the payload, which
  // the caller has already placed right behind the header. With `pseudo_header_only` the field
  // holds the pseudo-header's sum instead, which a device with checksum offload completes.
  void emit(zq::MutableByteView out, std::size_t payload_len, const IpAddress& src,
            const IpAddress& dst, bool pseudo_header_only = false) const;

  // "TcpHeader { seq: 1, ack: 2, flags: ACK PSH }"; flags in the order CWR ECE URG ACK PSH RST SYN
  // FIN.
  std::string summary() const;
};

struct TcpHeader::Parsed {
  TcpHeader header;
  zq::ByteView payload;
};

// True when the segment (header with its checksum field, and payload) sums correctly.
bool tcp_checksum_ok(zq::ByteView segment, const IpAddress& src, const IpAddress& dst);

}  // namespace rivlet::wire
