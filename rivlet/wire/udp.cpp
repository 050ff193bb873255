#include "rivlet/wire/udp.hpp"

#include "rivlet/wire/bytes.hpp"
#include "rivlet/wire/checksum.hpp"
#include "rivlet/wire/ip.hpp"

namespace rivlet::wire {

zq::Result<UdpHeader::Parsed> UdpHeader::parse(zq::ByteView d) {
  if (d.size() < UDP_HEADER_LEN) return zq::invalid_data("udp: truncated header");
  Parsed out;
  UdpHeader& h = out.header;
  h.src_port = get_u16(d, 0);
  h.dst_port = get_u16(d, 2);
  h.length = get_u16(d, 4);
  h.checksum = get_u16(d, 6);
  if (h.length < UDP_HEADER_LEN || h.length > d.size()) return zq::invalid_data("udp: bad length");
  out.payload = d.subspan(UDP_HEADER_LEN, h.length - UDP_HEADER_LEN);
  return out;
}

void UdpHeader::emit(zq::MutableByteView o, std::size_t payload_len, const IpAddress& src,
                     const IpAddress& dst) const {
  const std::size_t total = UDP_HEADER_LEN + payload_len;
  put_u16(o, 0, src_port);
  put_u16(o, 2, dst_port);
  put_u16(o, 4, static_cast<std::uint16_t>(total));
  put_u16(o, 6, 0);
  Checksum c;
  c.add_pseudo_header(src, dst, PROTO_UDP, static_cast<std::uint32_t>(total));
  c.add(o.first(total));
  const std::uint16_t sum = c.finish();
  put_u16(o, 6, sum == 0 ? 0xFFFF : sum);
}

bool udp_checksum_ok(zq::ByteView d, const IpAddress& src, const IpAddress& dst) {
  if (d.size() >= UDP_HEADER_LEN && get_u16(d, 6) == 0) return src.is_v4();
  Checksum c;
  c.add_pseudo_header(src, dst, PROTO_UDP, static_cast<std::uint32_t>(d.size()));
  c.add(d);
  return c.verifies();
}

}  // namespace rivlet::wire
