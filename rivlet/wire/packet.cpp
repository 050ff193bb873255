/*
 * Converts between raw bytes and whole IP packets. Parsing works from the outside in: the version
 * picks the IP parser, and its payload goes on to the TCP or UDP parser unless the packet is a
 * fragment. Building starts with the payload, which is copied to its final place; the transport
 * header is then written with a checksum, and the IP header goes in front. The family of the
 * source address alone selects the IPv4 or IPv6 layout, so both addresses must be of the same
 * family.
 */
#include "rivlet/wire/packet.hpp"

#include <cstring>

namespace rivlet::wire {

// The explicit return type makes the visitor hand out a reference into `ip` instead of a copy, so
// the result is valid only as long as this packet lives and `ip` is not reassigned.
const IpAddress& ParsedPacket::src_ip() const {
  return std::visit([](const auto& h) -> const IpAddress& { return h.src; }, ip);
}
const IpAddress& ParsedPacket::dst_ip() const {
  return std::visit([](const auto& h) -> const IpAddress& { return h.dst; }, ip);
}

SocketAddress ParsedPacket::src() const {
  std::uint16_t port = 0;
  if (transport == Transport::Tcp) port = tcp.src_port;
  if (transport == Transport::Udp) port = udp.src_port;
  return {src_ip(), port};
}

SocketAddress ParsedPacket::dst() const {
  std::uint16_t port = 0;
  if (transport == Transport::Tcp) port = tcp.dst_port;
  if (transport == Transport::Udp) port = udp.dst_port;
  return {dst_ip(), port};
}

zq::Result<ParsedPacket> parse_packet(zq::ByteView bytes) {
  // Reading the version needs at least one byte, so the empty view has to be turned away before
  // the switch.
  if (bytes.empty()) return zq::invalid_data("ip: empty packet");
  ParsedPacket out;
  zq::ByteView upper;
  switch (IP_VERSION.get(bytes)) {
    case 4: {
      auto r = Ipv4Header::parse(bytes);
      if (!r) return std::move(r).error();
      out.protocol = r->header.protocol;
      out.fragment = r->header.is_fragment();
      // The wire counts fragment offsets in units of 8 bytes, so a field of 185 becomes byte 1480.
      // This is filled in for unfragmented packets too; `fragment` tells whether it means
      // anything.
      out.place = {r->header.identification, r->header.fragment_offset * 8u,
                   r->header.more_fragments};
      upper = r->payload;
      out.ip = r->header;
      break;
    }
    case 6: {
      auto r = Ipv6Header::parse(bytes);
      if (!r) return std::move(r).error();
      out.protocol = r->protocol;
      out.fragment = r->fragment;
      const Ipv6FragmentHeader& f = r->fragment_header;
      out.place = {f.identification, f.offset * 8u, f.more};
      upper = r->payload;
      out.ip = r->header;
      break;
    }
    default: return zq::invalid_data("ip: unknown version");
  }
  // A fragment carries only part of a datagram, and a later one starts in the middle of it, where
  // its bytes would be misread as ports and lengths. The transport parsers do not verify
  // checksums; tcp_checksum_ok and udp_checksum_ok do that separately.
  if (!out.fragment && out.protocol == PROTO_TCP) {
    auto t = TcpHeader::parse(upper);
    if (!t) return std::move(t).error();
    out.transport = Transport::Tcp;
    out.tcp = t->header;
    out.payload = t->payload;
  } else if (!out.fragment && out.protocol == PROTO_UDP) {
    auto u = UdpHeader::parse(upper);
    if (!u) return std::move(u).error();
    out.transport = Transport::Udp;
    out.udp = u->header;
    out.payload = u->payload;
  } else {
    out.transport = Transport::Unknown;
    out.payload = upper;
  }
  return out;
}

namespace {
// The IP header every builder starts from (see emit_ip_header).
Ipv4Header ipv4_header(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                       std::size_t payload_len) {
  Ipv4Header h;
  h.protocol = protocol;
  h.src = src;
  h.dst = dst;
  // The cast keeps the low 16 bits, so the caller must bound the length: 65,536 would come out as
  // 0.
  h.payload_len = static_cast<std::uint16_t>(payload_len);
  return h;
}
}  // namespace

std::size_t emit_ip_header(zq::MutableByteView out, const IpAddress& src, const IpAddress& dst,
                           std::uint8_t protocol, std::size_t payload_len) {
  if (src.is_v6()) {
    Ipv6Header h;
    h.payload_len = static_cast<std::uint16_t>(payload_len);
    h.next_header = protocol;
    h.src = src;
    h.dst = dst;
    h.emit(out);
    return IPV6_HEADER_LEN;
  }
  ipv4_header(src, dst, protocol, payload_len).emit(out);
  return IPV4_HEADER_LEN;
}

std::size_t emit_fragment_header(zq::MutableByteView out, const IpAddress& src,
                                 const IpAddress& dst, std::uint8_t protocol, std::uint32_t id,
                                 std::size_t offset, std::size_t data_len, bool more) {
  if (src.is_v6()) {
    // In IPv6 the fragment header counts as payload and takes the next-header slot, so the real
    // protocol moves into the fragment header. With 1000 data bytes the IPv6 payload length is
    // 1008.
    emit_ip_header(out, src, dst, PROTO_IPV6_FRAGMENT, IPV6_FRAGMENT_HEADER_LEN + data_len);
    Ipv6FragmentHeader fh;
    fh.next_header = protocol;
    // Byte 1480 is stored as 185, the reverse of the multiplication in parse_packet. A remainder
    // would be lost, hence the multiple of 8 required of callers.
    fh.offset = static_cast<std::uint16_t>(offset / 8);
    fh.more = more;
    fh.identification = id;
    fh.emit(out.subspan(IPV6_HEADER_LEN));
    return IPV6_HEADER_LEN + IPV6_FRAGMENT_HEADER_LEN;
  }
  Ipv4Header ip = ipv4_header(src, dst, protocol, data_len);
  ip.identification = static_cast<std::uint16_t>(id);
  ip.dont_fragment = false;
  ip.more_fragments = more;
  ip.fragment_offset = static_cast<std::uint16_t>(offset / 8);
  ip.emit(out);
  return IPV4_HEADER_LEN;
}

namespace {
std::size_t build_tcp(zq::MutableByteView out, const SocketAddress& src, const SocketAddress& dst,
                      const TcpHeader& tcp, zq::ByteView payload, bool pseudo_header_only) {
  const std::size_t ip_len = ip_header_len(src.ip.is_v6());
  // header_len() includes the option padding: 6 option bytes give 28, so the payload is placed at
  // the same offset that emit later assumes.
  const std::size_t tcp_len = tcp.header_len() + payload.size();
  // The payload goes in first because emit sums it from `out`. The test keeps a possibly null
  // pointer of an empty view away from memcpy.
  if (!payload.empty())
    std::memcpy(out.data() + ip_len + tcp.header_len(), payload.data(), payload.size());
  tcp.emit(out.subspan(ip_len), payload.size(), src.ip, dst.ip, pseudo_header_only);
  emit_ip_header(out, src.ip, dst.ip, PROTO_TCP, tcp_len);
  return ip_len + tcp_len;
}
}  // namespace

std::size_t build_tcp_packet(zq::MutableByteView out, const SocketAddress& src,
                             const SocketAddress& dst, const TcpHeader& tcp, zq::ByteView payload) {
  return build_tcp(out, src, dst, tcp, payload, false);
}

std::size_t build_tcp_packet_for_offload(zq::MutableByteView out, const SocketAddress& src,
                                         const SocketAddress& dst, const TcpHeader& tcp,
                                         zq::ByteView payload) {
  return build_tcp(out, src, dst, tcp, payload, true);
}

std::size_t build_udp_packet(zq::MutableByteView out, const SocketAddress& src,
                             const SocketAddress& dst, zq::ByteView payload) {
  const std::size_t ip_len = ip_header_len(src.ip.is_v6());
  const std::size_t udp_len = UDP_HEADER_LEN + payload.size();
  if (!payload.empty())
    std::memcpy(out.data() + ip_len + UDP_HEADER_LEN, payload.data(), payload.size());
  UdpHeader h;
  h.src_port = src.port;
  h.dst_port = dst.port;
  // Only the ports are set above, since emit derives the length and checksum from the payload size
  // and the bytes already in place.
  h.emit(out.subspan(ip_len), payload.size(), src.ip, dst.ip);
  emit_ip_header(out, src.ip, dst.ip, PROTO_UDP, udp_len);
  return ip_len + udp_len;
}

}  // namespace rivlet::wire
