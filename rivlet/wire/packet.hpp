#pragma once
// A whole IP packet: the IP header, the transport header and the payload, parsed in one go
// without copying (every span points into the caller's bytes), and the builders of the packets
// the stack sends.

#include <cstdint>
#include <variant>

#include "rivlet/wire/address.hpp"
#include "rivlet/wire/ip.hpp"
#include "rivlet/wire/tcp.hpp"
#include "rivlet/wire/udp.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace rivlet::wire {

enum class Transport : std::uint8_t { Tcp, Udp, Unknown };

// Where an IP fragment's bytes belong in its datagram.
struct FragmentPlace {
  std::uint32_t id = 0;      // identification (16 bits in IPv4)
  std::uint32_t offset = 0;  // in bytes
  bool more = false;         // more fragments follow
};

struct ParsedPacket {
  std::variant<Ipv4Header, Ipv6Header> ip;
  std::uint8_t protocol = 0;  // upper-layer protocol number
  bool fragment = false;      // an IP fragment: always an unknown transport
  FragmentPlace place;        // valid when `fragment`
  Transport transport = Transport::Unknown;
  TcpHeader tcp;  // valid for Transport::Tcp
  UdpHeader udp;  // valid for Transport::Udp
  // After the transport header; for an unknown transport, everything after the IP header(s).
  zq::ByteView payload;

  bool is_v6() const { return ip.index() == 1; }
  const IpAddress& src_ip() const;
  const IpAddress& dst_ip() const;
  // Addresses with the transport's ports (0 for an unknown transport).
  SocketAddress src() const;
  SocketAddress dst() const;
};

// The version is the first four bits (4 or 6). Protocols other than TCP and UDP, and every
// fragment, parse as an unknown transport. Fails when the bytes are no valid IP packet or the
// TCP/UDP header does not fit.
zq::Result<ParsedPacket> parse_packet(zq::ByteView bytes);

// Largest packet any builder writes.
inline constexpr std::size_t MAX_PACKET = 65535 + IPV6_HEADER_LEN;

// Most TCP payload in one packet built for segmentation offload: the IPv4 total length (and the
// IPv6 payload length) allows 65,535 bytes with the largest IP and TCP headers.
inline constexpr std::size_t MAX_SEGMENTED_PAYLOAD = 65535 - IPV4_HEADER_LEN - 60;

// Length of the IP header the builders write for an address family.
inline std::size_t ip_header_len(bool v6) { return v6 ? IPV6_HEADER_LEN : IPV4_HEADER_LEN; }

// Writes an IP header (no options; IPv4 with Don't Fragment, identification 0, TTL/hop limit 128)
// for `payload_len` bytes of `protocol` from src to dst. Returns the header length.
std::size_t emit_ip_header(zq::MutableByteView out, const IpAddress& src, const IpAddress& dst,
                           std::uint8_t protocol, std::size_t payload_len);

// Builds a whole TCP/IP packet into `out` (sized by the caller: ip + tcp header + payload) and
// returns its length. The payload is copied in behind the headers.
std::size_t build_tcp_packet(zq::MutableByteView out, const SocketAddress& src,
                             const SocketAddress& dst, const TcpHeader& tcp, zq::ByteView payload);

// As build_tcp_packet, for a device that cuts the payload into segments and completes their
// checksums itself (segmentation offload): the TCP checksum field holds the pseudo-header's sum.
std::size_t build_tcp_packet_for_offload(zq::MutableByteView out, const SocketAddress& src,
                                         const SocketAddress& dst, const TcpHeader& tcp,
                                         zq::ByteView payload);

// Builds a whole UDP/IP packet that fits one IP packet, as build_tcp_packet.
std::size_t build_udp_packet(zq::MutableByteView out, const SocketAddress& src,
                             const SocketAddress& dst, zq::ByteView payload);

// Writes an IP fragment's header for `data_len` bytes of a `protocol` datagram that start
// `offset` bytes (a multiple of 8) into it: IPv4 without Don't Fragment and with the low 16 bits
// of `id`, IPv6 with a fragment header. Returns the length of the headers; the caller places the
// data behind them.
std::size_t emit_fragment_header(zq::MutableByteView out, const IpAddress& src,
                                 const IpAddress& dst, std::uint8_t protocol, std::uint32_t id,
                                 std::size_t offset, std::size_t data_len, bool more);

// Length of the headers emit_fragment_header writes for an address family.
inline std::size_t fragment_header_len(bool v6) {
  return v6 ? IPV6_HEADER_LEN + IPV6_FRAGMENT_HEADER_LEN : IPV4_HEADER_LEN;
}

}  // namespace rivlet::wire
