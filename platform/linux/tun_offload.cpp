/*
 * Translates between ordinary packets and the large TCP bursts that a virtio_net_hdr describes. On
 * the read side load() checks one read and keeps views into it, and next() then gives out either
 * the packet as it is or one segment per call, which build() puts together from the burst's
 * headers and a slice of its payload. On the write side segmentation_header() describes a burst
 * for the kernel to cut. Both sides measure headers with tcp_headers().
 */
#include "platform/linux/tun_offload.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "rivlet/wire/checksum.hpp"
#include "rivlet/wire/ip.hpp"
#include "rivlet/wire/tcp.hpp"
#include "rivlet/wire/udp.hpp"
#include "runtime/byte_order.hpp"

namespace zq::platform {
namespace {

namespace ipv4 = rivlet::wire::ipv4_field;
namespace ipv6 = rivlet::wire::ipv6_field;
namespace tcp = rivlet::wire::tcp_field;
namespace fl = rivlet::wire::tcp_flags;

// struct virtio_net_hdr (linux/virtio_net.h): flags, gso_type, then u16 hdr_len, gso_size,
// csum_start and csum_offset, all in host order.
struct HostField16 {
  // Byte offset into the header. Neither accessor checks it, so the span must already be known to
  // hold VNET_HDR_LEN bytes.
  std::size_t at;
  std::uint16_t get(std::span<const std::uint8_t> b) const {
    std::uint16_t v;
    std::memcpy(&v, &b[at], 2);
    return v;
  }
  void put(std::span<std::uint8_t> b, std::uint16_t v) const { std::memcpy(&b[at], &v, 2); }
};
constexpr std::size_t VNET_FLAGS = 0, VNET_GSO_TYPE = 1;
constexpr HostField16 VNET_HDR_LEN_FIELD{2}, VNET_GSO_SIZE{4}, VNET_CSUM_START{6},
    VNET_CSUM_OFFSET{8};
constexpr std::uint8_t F_NEEDS_CSUM = 1;
constexpr std::uint8_t GSO_NONE = 0, GSO_TCPV4 = 1, GSO_TCPV6 = 4, GSO_ECN = 0x80;
constexpr std::uint8_t TCP = rivlet::wire::PROTO_TCP;

// The checksum the kernel left to the device: the field holds the pseudo-header's sum, the sum
// from csum_start to the end completes it.
bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  // The start is checked first so that the subtraction cannot wrap. With 40 bytes, start 20 and
  // offset 16, the field's end at 18 fits into the remaining 20.
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  // The field is not cleared beforehand: the partial sum it holds has to enter this one.
  std::uint16_t sum = rivlet::wire::Checksum().add(packet.subspan(start)).finish();
  // UDP sends a computed zero as all ones.
  if (sum == 0 && offset == rivlet::wire::udp_field::CHECKSUM.at) sum = 0xFFFF;
  zq::store_be16(packet, start + offset, sum);
  return true;
}

}  // namespace

std::optional<TcpHeaders> tcp_headers(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const bool v6 = rivlet::wire::IP_VERSION.get(packet) == 6;
  std::size_t ip_len = rivlet::wire::IPV6_HEADER_LEN;
  if (v6) {
    if (packet.size() < ip_len || ipv6::NEXT_HEADER.get(packet) != TCP)
      return std::nullopt;  // no extension headers here
  } else {
    // IHL counts 32-bit words: 5 means 20 bytes, 15 the maximum of 60.
    ip_len = std::size_t{ipv4::IHL.get(packet)} * 4;
    if (ipv4::VERSION.get(packet) != 4 || ip_len < rivlet::wire::IPV4_HEADER_LEN ||
        packet.size() < ip_len || ipv4::PROTOCOL.get(packet) != TCP)
      return std::nullopt;
  }
  if (packet.size() < ip_len + rivlet::wire::TCP_HEADER_LEN) return std::nullopt;
  const std::size_t headers_len =
      ip_len + std::size_t{tcp::DATA_OFFSET.get(packet.subspan(ip_len))} * 4;
  // A data offset below 5 words would put the payload inside the fixed TCP header. Past this
  // check, every fixed TCP field can be read and written within the packet.
  if (headers_len < ip_len + rivlet::wire::TCP_HEADER_LEN || packet.size() < headers_len)
    return std::nullopt;
  return TcpHeaders{v6, ip_len, headers_len};
}

std::optional<OffloadHeader> segmentation_header(std::span<const std::uint8_t> packet,
                                                 std::uint16_t segment_size) {
  const auto headers = tcp_headers(packet);
  // IPv4 only without options, as the stack builds it.
  if (!headers || segment_size == 0 ||
      (!headers->v6 && headers->ip_len != rivlet::wire::IPV4_HEADER_LEN))
    return std::nullopt;
  const auto [v6, ip_len, headers_len] = *headers;
  OffloadHeader h{};
  h[VNET_FLAGS] = F_NEEDS_CSUM;
  h[VNET_GSO_TYPE] = v6 ? GSO_TCPV6 : GSO_TCPV4;
  VNET_HDR_LEN_FIELD.put(h, static_cast<std::uint16_t>(headers_len));
  VNET_GSO_SIZE.put(h, segment_size);
  // For IPv4 with 12 bytes of TCP options, the header length is 52, the checksum start 20 and the
  // checksum offset 16, counted from that start.
  VNET_CSUM_START.put(h, static_cast<std::uint16_t>(ip_len));
  VNET_CSUM_OFFSET.put(h, static_cast<std::uint16_t>(tcp::CHECKSUM.at));
  return h;
}

bool OffloadSplitter::load(std::span<std::uint8_t> read) {
  // Cleared before any check, so that a refused read leaves pending() false instead of showing the
  // previous burst.
  whole_ = {};
  left_ = 0;
  if (read.size() < VNET_HDR_LEN) return false;
  const std::uint8_t flags = read[VNET_FLAGS];
  // The ECN bit is set on top of the type: 0x81 is still GSO_TCPV4.
  const std::uint8_t gso = read[VNET_GSO_TYPE] & static_cast<std::uint8_t>(~GSO_ECN);
  const std::size_t gso_size = VNET_GSO_SIZE.get(read);
  const std::size_t csum_start = VNET_CSUM_START.get(read);
  const std::size_t csum_offset = VNET_CSUM_OFFSET.get(read);
  const std::span<std::uint8_t> packet = read.subspan(VNET_HDR_LEN);

  if (gso == GSO_NONE) {
    if ((flags & F_NEEDS_CSUM) && !complete_checksum(packet, csum_start, csum_offset)) return false;
    whole_ = packet;
    return !whole_.empty();
  }
  if (gso != GSO_TCPV4 && gso != GSO_TCPV6) return false;
  const auto headers = tcp_headers(packet);
  // A zero segment size would make next() hand out empty segments without ever lowering left_.
  if (!headers || headers->v6 != (gso == GSO_TCPV6) || gso_size == 0) return false;
  v6_ = headers->v6;
  ip_len_ = headers->ip_len;
  headers_len_ = headers->headers_len;
  packet_ = packet;
  mss_ = gso_size;
  offset_ = 0;
  left_ = packet.size() - headers_len_;
  seq_ = tcp::SEQ.get(packet.subspan(ip_len_));
  id_ = v6_ ? 0 : ipv4::IDENTIFICATION.get(packet);
  flags_ = tcp::FLAGS.get(packet.subspan(ip_len_));
  index_ = 0;
  if (left_ == 0) {  // nothing to cut: the headers alone
    whole_ = packet;
    // Cannot fail here, since tcp_headers() found a whole TCP header after ip_len_.
    return complete_checksum(packet, ip_len_, tcp::CHECKSUM.at);
  }
  return true;
}

std::size_t OffloadSplitter::next(std::span<std::uint8_t> out) {
  if (!whole_.empty()) {
    const std::size_t n = whole_.size();
    std::memcpy(out.data(), whole_.data(), std::min(n, out.size()));
    whole_ = {};
    return n;
  }
  // With 3000 payload bytes and an MSS of 1460, three calls take 1460, 1460 and 80 bytes.
  const std::size_t length = std::min(mss_, left_);
  const std::size_t total = headers_len_ + length;
  if (total <= out.size()) {
    build(out, length);
  } else {
    // Longer than the reader takes: built aside, handed out cut like any long packet.
    thread_local std::vector<std::uint8_t> aside;
    aside.resize(total);
    // The segment is built whole even though it is cut afterwards, because its lengths and
    // checksum cover all of it. The returned total exceeds out.size(), which tells the caller
    // about the cut.
    build(aside, length);
    std::memcpy(out.data(), aside.data(), out.size());
  }
  // Advanced only after build(), which reads these three as they stood before this segment.
  offset_ += length;
  left_ -= length;
  ++index_;
  return total;
}

std::size_t OffloadSplitter::build(std::span<std::uint8_t> out, std::size_t length) {
  std::memcpy(out.data(), packet_.data(), headers_len_);
  std::memcpy(out.data() + headers_len_, packet_.data() + headers_len_ + offset_, length);
  // TCP header plus payload. IPv6 stores this number as it is, while IPv4 adds its own header: 20
  // + 1460 gives 1480 against 1500.
  const std::size_t tcp_len = headers_len_ - ip_len_ + length;
  if (v6_) {
    ipv6::PAYLOAD_LENGTH.put(out, static_cast<std::uint16_t>(tcp_len));
  } else {
    ipv4::TOTAL_LENGTH.put(out, static_cast<std::uint16_t>(ip_len_ + tcp_len));
    ipv4::IDENTIFICATION.put(out, static_cast<std::uint16_t>(id_ + index_));
    // The sum covers its own field, so that must be zero first, and the length and identification
    // must already be final.
    ipv4::CHECKSUM.put(out, 0);
    ipv4::CHECKSUM.put(out, rivlet::wire::checksum(out.first(ip_len_)));
  }
  const std::span<std::uint8_t> segment = out.subspan(ip_len_, tcp_len);
  // Unsigned addition wraps at 2^32, as TCP sequence numbers do.
  tcp::SEQ.put(segment, seq_ + static_cast<std::uint32_t>(offset_));
  std::uint16_t flags = flags_;
  // left_ still counts this segment, so a larger value means more follow. A FIN sent early would
  // end the stream before the remaining data.
  if (left_ > length) flags &= static_cast<std::uint16_t>(~(fl::FIN | fl::PSH));
  if (index_ > 0) flags &= static_cast<std::uint16_t>(~fl::CWR);
  tcp::FLAGS.put(segment, flags);
  tcp::CHECKSUM.put(segment, 0);
  rivlet::wire::Checksum sum;
  // The pseudo-header is summed afresh from addresses, protocol and this segment's length, since
  // the burst's own partial sum was made for another length.
  sum.add(v6_ ? ipv6::ADDRESSES.in(out) : ipv4::ADDRESSES.in(out));
  sum.add_u16(TCP).add_u16(static_cast<std::uint16_t>(tcp_len)).add(segment);
  tcp::CHECKSUM.put(segment, sum.finish());
  return headers_len_ + length;
}

}  // namespace zq::platform
