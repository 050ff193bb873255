/*
 * Reads and writes UDP headers and verifies checksums, which cover a pseudo-header, the header and
 * the payload.
 */
#include "rivlet/wire/udp.hpp"

#include "rivlet/wire/checksum.hpp"
#include "rivlet/wire/ip.hpp"

namespace rivlet::wire {

zq::Result<UdpHeader::Parsed> UdpHeader::parse(zq::ByteView d) {
  if (d.size() < UDP_HEADER_LEN) return zq::invalid_data("udp: truncated header");
  namespace f = udp_field;
  Parsed out;
  UdpHeader& h = out.header;
  h.src_port = f::SRC_PORT.get(d);
  h.dst_port = f::DST_PORT.get(d);
  h.length = f::LENGTH.get(d);
  h.checksum = f::CHECKSUM.get(d);
  // A length of 12 in a 20-byte view yields 4 payload bytes; a length below 8 would make the
  // subtraction below wrap around.
  if (h.length < UDP_HEADER_LEN || h.length > d.size()) return zq::invalid_data("udp: bad length");
  out.payload = d.subspan(UDP_HEADER_LEN, h.length - UDP_HEADER_LEN);
  return out;
}

void UdpHeader::emit(zq::MutableByteView o, std::size_t payload_len, const IpAddress& src,
                     const IpAddress& dst) const {
  namespace f = udp_field;
  const std::size_t total = UDP_HEADER_LEN + payload_len;
  f::SRC_PORT.put(o, src_port);
  f::DST_PORT.put(o, dst_port);
  f::LENGTH.put(o, static_cast<std::uint16_t>(total));
  // `o` may hold old bytes, and the field has to be zero while it is summed.
  f::CHECKSUM.put(o, 0);
  Checksum c;
  c.add_pseudo_header(src, dst, PROTO_UDP, static_cast<std::uint32_t>(total));
  c.add(o.first(total));
  const std::uint16_t sum = c.finish();
  // Zero on the wire means "no checksum", and 0xFFFF is its equal in ones' complement arithmetic.
  f::CHECKSUM.put(o, sum == 0 ? 0xFFFF : sum);
}

bool udp_checksum_ok(zq::ByteView d, const IpAddress& src, const IpAddress& dst) {
  // A view too short for a header skips this test, so the field is not read past its end.
  if (d.size() >= UDP_HEADER_LEN && udp_field::CHECKSUM.get(d) == 0) return src.is_v4();
  Checksum c;
  c.add_pseudo_header(src, dst, PROTO_UDP, static_cast<std::uint32_t>(d.size()));
  c.add(d);
  return c.verifies();
}

}  // namespace rivlet::wire
