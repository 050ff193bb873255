#include "rivlet/wire/ip.hpp"

#include "rivlet/wire/bytes.hpp"
#include "rivlet/wire/checksum.hpp"

namespace rivlet::wire {

namespace {

zq::Error bad(const char* what) { return zq::invalid_data(what); }

}  // namespace

zq::Result<Ipv4Header::Parsed> Ipv4Header::parse(zq::ByteView p) {
  if (p.size() < IPV4_HEADER_LEN) return bad("ipv4: truncated header");
  if ((p[0] >> 4) != 4) return bad("ipv4: wrong version");
  const std::size_t hlen = std::size_t(p[0] & 0x0F) * 4;
  if (hlen < IPV4_HEADER_LEN) return bad("ipv4: header length too small");
  const std::size_t total = get_u16(p, 2);
  if (hlen > p.size() || total < hlen || total > p.size()) return bad("ipv4: bad length");
  Parsed out;
  Ipv4Header& h = out.header;
  h.dscp_ecn = p[1];
  h.identification = get_u16(p, 4);
  const std::uint16_t frag = get_u16(p, 6);
  h.dont_fragment = (frag & 0x4000) != 0;
  h.more_fragments = (frag & 0x2000) != 0;
  h.fragment_offset = frag & 0x1FFF;
  h.ttl = p[8];
  h.protocol = p[9];
  h.checksum = get_u16(p, 10);
  h.src = IpAddress::v4(p.data() + 12);
  h.dst = IpAddress::v4(p.data() + 16);
  h.options_len = static_cast<std::uint8_t>(hlen - IPV4_HEADER_LEN);
  std::copy(p.begin() + IPV4_HEADER_LEN, p.begin() + hlen, h.options.begin());
  h.payload_len = static_cast<std::uint16_t>(total - hlen);
  out.payload = p.subspan(hlen, total - hlen);
  return out;
}

void Ipv4Header::emit(zq::MutableByteView o) const {
  const std::size_t hlen = header_len();
  o[0] = static_cast<std::uint8_t>(0x40 | (hlen / 4));
  o[1] = dscp_ecn;
  put_u16(o, 2, static_cast<std::uint16_t>(hlen + payload_len));
  put_u16(o, 4, identification);
  put_u16(o, 6,
          static_cast<std::uint16_t>((dont_fragment ? 0x4000 : 0) | (more_fragments ? 0x2000 : 0) |
                                     (fragment_offset & 0x1FFF)));
  o[8] = ttl;
  o[9] = protocol;
  put_u16(o, 10, 0);
  std::copy_n(src.bytes().data(), 4, o.data() + 12);
  std::copy_n(dst.bytes().data(), 4, o.data() + 16);
  std::copy_n(options.data(), options_len, o.data() + IPV4_HEADER_LEN);
  put_u16(o, 10, wire::checksum(o.first(hlen)));
}

zq::Result<Ipv6Header::Parsed> Ipv6Header::parse(zq::ByteView p) {
  if (p.size() < IPV6_HEADER_LEN) return bad("ipv6: truncated header");
  if ((p[0] >> 4) != 6) return bad("ipv6: wrong version");
  const std::size_t plen = get_u16(p, 4);
  // A zero payload length announces a jumbogram (RFC 2675), which no adapter MTU allows.
  if (plen == 0 && p[6] == PROTO_HOP_BY_HOP) return bad("ipv6: jumbogram");
  if (IPV6_HEADER_LEN + plen > p.size()) return bad("ipv6: bad length");
  Parsed out;
  Ipv6Header& h = out.header;
  h.traffic_class = static_cast<std::uint8_t>(((p[0] & 0x0F) << 4) | (p[1] >> 4));
  h.flow_label = (std::uint32_t(p[1] & 0x0F) << 16) | get_u16(p, 2);
  h.payload_len = static_cast<std::uint16_t>(plen);
  h.next_header = p[6];
  h.hop_limit = p[7];
  h.src = IpAddress::v6(p.data() + 8);
  h.dst = IpAddress::v6(p.data() + 24);

  zq::ByteView rest = p.subspan(IPV6_HEADER_LEN, plen);
  std::uint8_t next = h.next_header;
  // Each extension header is at least 8 bytes long, so the walk ends within the packet.
  for (;;) {
    std::size_t len;
    switch (next) {
      case PROTO_HOP_BY_HOP:
      case PROTO_IPV6_ROUTING:
      case PROTO_IPV6_DEST_OPTS:
        if (rest.size() < 2) return bad("ipv6: truncated extension header");
        len = (std::size_t(rest[1]) + 1) * 8;
        break;
      case PROTO_AUTH:
        if (rest.size() < 2) return bad("ipv6: truncated extension header");
        len = (std::size_t(rest[1]) + 2) * 4;
        break;
      case PROTO_IPV6_FRAGMENT: {
        if (rest.size() < IPV6_FRAGMENT_HEADER_LEN) return bad("ipv6: truncated extension header");
        const Ipv6FragmentHeader f = Ipv6FragmentHeader::parse(rest);
        if (!f.is_atomic()) {
          out.fragment = true;
          out.fragment_header = f;
          out.protocol = f.next_header;
          out.payload = rest.subspan(IPV6_FRAGMENT_HEADER_LEN);
          return out;
        }
        len = IPV6_FRAGMENT_HEADER_LEN;  // an atomic fragment carries the whole packet
        break;
      }
      default:
        out.protocol = next;
        out.payload = rest;
        return out;
    }
    if (len > rest.size()) return bad("ipv6: truncated extension header");
    next = rest[0];
    rest = rest.subspan(len);
  }
}

void Ipv6Header::emit(zq::MutableByteView o) const {
  o[0] = static_cast<std::uint8_t>(0x60 | (traffic_class >> 4));
  o[1] = static_cast<std::uint8_t>(((traffic_class & 0x0F) << 4) | ((flow_label >> 16) & 0x0F));
  put_u16(o, 2, static_cast<std::uint16_t>(flow_label));
  put_u16(o, 4, payload_len);
  o[6] = next_header;
  o[7] = hop_limit;
  std::copy_n(src.bytes().data(), 16, o.data() + 8);
  std::copy_n(dst.bytes().data(), 16, o.data() + 24);
}

Ipv6FragmentHeader Ipv6FragmentHeader::parse(zq::ByteView b) {
  Ipv6FragmentHeader f;
  f.next_header = b[0];
  const std::uint16_t off_m = get_u16(b, 2);
  f.offset = static_cast<std::uint16_t>(off_m >> 3);
  f.more = (off_m & 1) != 0;
  f.identification = get_u32(b, 4);
  return f;
}

void Ipv6FragmentHeader::emit(zq::MutableByteView o) const {
  o[0] = next_header;
  o[1] = 0;
  put_u16(o, 2, static_cast<std::uint16_t>((offset << 3) | (more ? 1 : 0)));
  put_u32(o, 4, identification);
}

}  // namespace rivlet::wire
