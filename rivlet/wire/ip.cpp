/*
 * Turns IPv4 and IPv6 headers from packet bytes into values and back. The parsers check lengths
 * before reading on, copy the fields out and return the payload as a view into the caller's
 * packet, which must therefore outlive it. The IPv6 parser also walks the extension headers until
 * it meets another protocol or a fragment that is not atomic. The emitters trust the caller for
 * buffer size and address family.
 */
#include "rivlet/wire/ip.hpp"

#include <algorithm>

#include "rivlet/wire/checksum.hpp"

namespace rivlet::wire {

namespace {

zq::Error bad(const char* what) { return zq::invalid_data(what); }

}  // namespace

zq::Result<Ipv4Header::Parsed> Ipv4Header::parse(zq::ByteView p) {
  namespace f = ipv4_field;
  if (p.size() < IPV4_HEADER_LEN) return bad("ipv4: truncated header");
  if (f::VERSION.get(p) != 4) return bad("ipv4: wrong version");
  // The field counts 32-bit words: 5 means 20 bytes, and the largest value, 15, means 60, so the
  // options never exceed the 40 bytes of their array.
  const std::size_t hlen = std::size_t{f::IHL.get(p)} * 4;
  if (hlen < IPV4_HEADER_LEN) return bad("ipv4: header length too small");
  const std::size_t total = f::TOTAL_LENGTH.get(p);
  // From here on hlen <= total <= p.size(), so the subtractions below cannot wrap and the copies
  // stay inside the packet.
  if (hlen > p.size() || total < hlen || total > p.size()) return bad("ipv4: bad length");
  Parsed out;
  Ipv4Header& h = out.header;
  h.dscp_ecn = f::DSCP_ECN.get(p);
  h.identification = f::IDENTIFICATION.get(p);
  h.dont_fragment = f::DONT_FRAGMENT.get(p) != 0;
  h.more_fragments = f::MORE_FRAGMENTS.get(p) != 0;
  h.fragment_offset = f::FRAGMENT_OFFSET.get(p);
  h.ttl = f::TTL.get(p);
  h.protocol = f::PROTOCOL.get(p);
  // Kept as read; it is not compared with the header here.
  h.checksum = f::CHECKSUM.get(p);
  h.src = IpAddress::v4(f::SRC.in(p).data());
  h.dst = IpAddress::v4(f::DST.in(p).data());
  h.options_len = static_cast<std::uint8_t>(hlen - IPV4_HEADER_LEN);
  std::copy(p.begin() + f::OPTIONS, p.begin() + hlen, h.options.begin());
  h.payload_len = static_cast<std::uint16_t>(total - hlen);
  out.payload = p.subspan(hlen, total - hlen);
  return out;
}

void Ipv4Header::emit(zq::MutableByteView o) const {
  namespace f = ipv4_field;
  const std::size_t hlen = header_len();
  // Bit fields keep their neighbours' bits when written, so old buffer contents would survive in
  // the reserved bit. The checksum field must also be zero while the sum is taken.
  std::fill_n(o.begin(), hlen, 0);
  f::VERSION.put(o, 4);
  f::IHL.put(o, static_cast<std::uint8_t>(hlen / 4));
  f::DSCP_ECN.put(o, dscp_ecn);
  f::TOTAL_LENGTH.put(o, static_cast<std::uint16_t>(hlen + payload_len));
  f::IDENTIFICATION.put(o, identification);
  f::DONT_FRAGMENT.put(o, dont_fragment);
  f::MORE_FRAGMENTS.put(o, more_fragments);
  f::FRAGMENT_OFFSET.put(o, fragment_offset);
  f::TTL.put(o, ttl);
  f::PROTOCOL.put(o, protocol);
  std::copy_n(src.bytes().data(), f::SRC.len, f::SRC.in(o).data());
  std::copy_n(dst.bytes().data(), f::DST.len, f::DST.in(o).data());
  std::copy_n(options.data(), options_len, o.data() + f::OPTIONS);
  // Has to come last, since it covers all the fields and options written above.
  f::CHECKSUM.put(o, wire::checksum(o.first(hlen)));
}

zq::Result<Ipv6Header::Parsed> Ipv6Header::parse(zq::ByteView p) {
  namespace f = ipv6_field;
  if (p.size() < IPV6_HEADER_LEN) return bad("ipv6: truncated header");
  if (f::VERSION.get(p) != 6) return bad("ipv6: wrong version");
  const std::size_t plen = f::PAYLOAD_LENGTH.get(p);
  // A zero payload length announces a jumbogram (RFC 2675), which no adapter MTU allows.
  if (plen == 0 && f::NEXT_HEADER.get(p) == PROTO_HOP_BY_HOP) return bad("ipv6: jumbogram");
  if (IPV6_HEADER_LEN + plen > p.size()) return bad("ipv6: bad length");
  Parsed out;
  Ipv6Header& h = out.header;
  h.traffic_class = static_cast<std::uint8_t>(f::TRAFFIC_CLASS.get(p));
  h.flow_label = f::FLOW_LABEL.get(p);
  h.payload_len = static_cast<std::uint16_t>(plen);
  h.next_header = f::NEXT_HEADER.get(p);
  h.hop_limit = f::HOP_LIMIT.get(p);
  h.src = IpAddress::v6(f::SRC.in(p).data());
  h.dst = IpAddress::v6(f::DST.in(p).data());

  // Cut to the announced length, so bytes after the packet are never taken for headers or payload.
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
        // Counts 8-byte units beyond the first 8 bytes: 0 means 8 bytes, 2 means 24.
        len = (std::size_t{ipv6_ext_field::LENGTH.get(rest)} + 1) * 8;
        break;
      case PROTO_AUTH:
        if (rest.size() < 2) return bad("ipv6: truncated extension header");
        // The authentication header counts 4-byte units less two: 4 means 24 bytes.
        len = (std::size_t{ipv6_ext_field::LENGTH.get(rest)} + 2) * 4;
        break;
      case PROTO_IPV6_FRAGMENT: {
        if (rest.size() < IPV6_FRAGMENT_HEADER_LEN) return bad("ipv6: truncated extension header");
        const Ipv6FragmentHeader fh = Ipv6FragmentHeader::parse(rest);
        // A later fragment starts in the middle of the data, so the walk must stop here. The
        // protocol reported may then still be that of another extension header.
        if (!fh.is_atomic()) {
          out.fragment = true;
          out.fragment_header = fh;
          out.protocol = fh.next_header;
          out.payload = rest.subspan(IPV6_FRAGMENT_HEADER_LEN);
          return out;
        }
        len = IPV6_FRAGMENT_HEADER_LEN;  // an atomic fragment carries the whole packet
        break;
      }
      // Unknown protocols and "no next header" end here too; telling them apart is left to the
      // caller.
      default:
        out.protocol = next;
        out.payload = rest;
        return out;
    }
    if (len > rest.size()) return bad("ipv6: truncated extension header");
    // Read before `rest` moves on, as the type of the following header stands in the current one.
    // The fragment header keeps it in byte 0 as well.
    next = ipv6_ext_field::NEXT_HEADER.get(rest);
    rest = rest.subspan(len);
  }
}

void Ipv6Header::emit(zq::MutableByteView o) const {
  namespace f = ipv6_field;
  // No clearing is needed: 4 + 8 + 20 bits fill the first word and the other fields cover the
  // remaining 36 bytes.
  f::VERSION.put(o, 6);
  f::TRAFFIC_CLASS.put(o, traffic_class);
  f::FLOW_LABEL.put(o, flow_label);
  f::PAYLOAD_LENGTH.put(o, payload_len);
  f::NEXT_HEADER.put(o, next_header);
  f::HOP_LIMIT.put(o, hop_limit);
  // Always copies 16 bytes; an IPv4 value would come out as its four bytes followed by zeros.
  std::copy_n(src.bytes().data(), f::SRC.len, f::SRC.in(o).data());
  std::copy_n(dst.bytes().data(), f::DST.len, f::DST.in(o).data());
}

Ipv6FragmentHeader Ipv6FragmentHeader::parse(zq::ByteView b) {
  namespace f = ipv6_fragment_field;
  Ipv6FragmentHeader h;
  h.next_header = f::NEXT_HEADER.get(b);
  h.offset = f::OFFSET.get(b);
  h.more = f::MORE.get(b) != 0;
  h.identification = f::IDENTIFICATION.get(b);
  return h;
}

void Ipv6FragmentHeader::emit(zq::MutableByteView o) const {
  namespace f = ipv6_fragment_field;
  // Clears the reserved byte and the two reserved bits between offset and flag, which none of the
  // writes below touch.
  std::fill_n(o.begin(), IPV6_FRAGMENT_HEADER_LEN, 0);
  f::NEXT_HEADER.put(o, next_header);
  f::OFFSET.put(o, offset);
  f::MORE.put(o, more);
  f::IDENTIFICATION.put(o, identification);
}

}  // namespace rivlet::wire
