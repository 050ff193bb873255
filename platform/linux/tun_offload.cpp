#include "platform/linux/tun_offload.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "rivlet/wire/checksum.hpp"

namespace zq::platform {
namespace {

// struct virtio_net_hdr (linux/virtio_net.h): flags, gso_type, then u16 hdr_len, gso_size,
// csum_start and csum_offset.
constexpr std::uint8_t F_NEEDS_CSUM = 1;
constexpr std::uint8_t GSO_NONE = 0, GSO_TCPV4 = 1, GSO_TCPV6 = 4, GSO_ECN = 0x80;
constexpr std::uint8_t TCP = 6;
constexpr std::uint8_t FIN = 0x01, PSH = 0x08, CWR = 0x80;

std::uint16_t host16(const std::uint8_t* p) {  // the header's fields are in host order
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint16_t get_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  put_be16(p, static_cast<std::uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<std::uint16_t>(v));
}

// The checksum the kernel left to the device: the field holds the pseudo-header's sum, the sum
// from csum_start to the end completes it.
bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  std::uint16_t sum = rivlet::wire::Checksum().add(packet.subspan(start)).finish();
  if (sum == 0 && offset == 6) sum = 0xFFFF;  // UDP sends a computed zero as all ones
  put_be16(packet.data() + start + offset, sum);
  return true;
}

void put_host16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// Where the IP and the TCP header of a TCP packet end, when the packet holds both whole.
struct TcpHeaders {
  bool v6;
  std::size_t ip_len;
  std::size_t headers_len;  // IP and TCP header
};
std::optional<TcpHeaders> tcp_headers(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const bool v6 = (packet[0] >> 4) == 6;
  std::size_t ip_len = 40;
  if (v6) {
    if (packet.size() < ip_len || packet[6] != TCP)
      return std::nullopt;  // no extension headers here
  } else {
    ip_len = std::size_t{packet[0] & 0x0Fu} * 4;
    if ((packet[0] >> 4) != 4 || ip_len < 20 || packet.size() < ip_len || packet[9] != TCP)
      return std::nullopt;
  }
  if (packet.size() < ip_len + 20) return std::nullopt;
  const std::size_t headers_len = ip_len + static_cast<std::size_t>(packet[ip_len + 12] >> 4) * 4;
  if (headers_len < ip_len + 20 || packet.size() < headers_len) return std::nullopt;
  return TcpHeaders{v6, ip_len, headers_len};
}

}  // namespace

std::optional<OffloadHeader> segmentation_header(std::span<const std::uint8_t> packet,
                                                 std::uint16_t segment_size) {
  const auto headers = tcp_headers(packet);
  // IPv4 only without options, as the stack builds it.
  if (!headers || segment_size == 0 || (!headers->v6 && headers->ip_len != 20)) return std::nullopt;
  const auto [v6, ip_len, headers_len] = *headers;
  OffloadHeader h{};
  h[0] = F_NEEDS_CSUM;
  h[1] = v6 ? GSO_TCPV6 : GSO_TCPV4;
  put_host16(&h[2], static_cast<std::uint16_t>(headers_len));
  put_host16(&h[4], segment_size);
  put_host16(&h[6], static_cast<std::uint16_t>(ip_len));
  put_host16(&h[8], 16);  // the TCP checksum field
  return h;
}

bool OffloadSplitter::load(std::span<std::uint8_t> read) {
  whole_ = {};
  left_ = 0;
  if (read.size() < VNET_HDR_LEN) return false;
  const std::uint8_t flags = read[0];
  const std::uint8_t gso = read[1] & static_cast<std::uint8_t>(~GSO_ECN);
  const std::size_t gso_size = host16(&read[4]);
  const std::size_t csum_start = host16(&read[6]);
  const std::size_t csum_offset = host16(&read[8]);
  const std::span<std::uint8_t> packet = read.subspan(VNET_HDR_LEN);

  if (gso == GSO_NONE) {
    if ((flags & F_NEEDS_CSUM) && !complete_checksum(packet, csum_start, csum_offset)) return false;
    whole_ = packet;
    return !whole_.empty();
  }
  if (gso != GSO_TCPV4 && gso != GSO_TCPV6) return false;
  const auto headers = tcp_headers(packet);
  if (!headers || headers->v6 != (gso == GSO_TCPV6) || gso_size == 0) return false;
  v6_ = headers->v6;
  ip_len_ = headers->ip_len;
  headers_len_ = headers->headers_len;
  packet_ = packet;
  mss_ = gso_size;
  offset_ = 0;
  left_ = packet.size() - headers_len_;
  seq_ = get_be32(&packet[ip_len_ + 4]);
  id_ = v6_ ? 0 : get_be16(&packet[4]);
  flags_ = packet[ip_len_ + 13];
  index_ = 0;
  if (left_ == 0) {  // nothing to cut: the headers alone
    whole_ = packet;
    return complete_checksum(packet, ip_len_, 16);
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
  const std::size_t length = std::min(mss_, left_);
  const std::size_t total = headers_len_ + length;
  if (total <= out.size()) {
    build(out, length);
  } else {
    // Longer than the reader takes: built aside, handed out cut like any long packet.
    thread_local std::vector<std::uint8_t> aside;
    aside.resize(total);
    build(aside, length);
    std::memcpy(out.data(), aside.data(), out.size());
  }
  offset_ += length;
  left_ -= length;
  ++index_;
  return total;
}

std::size_t OffloadSplitter::build(std::span<std::uint8_t> out, std::size_t length) {
  std::uint8_t* p = out.data();
  std::memcpy(p, packet_.data(), headers_len_);
  std::memcpy(p + headers_len_, packet_.data() + headers_len_ + offset_, length);
  const std::size_t tcp_len = headers_len_ - ip_len_ + length;
  if (v6_) {
    put_be16(p + 4, static_cast<std::uint16_t>(tcp_len));
  } else {
    put_be16(p + 2, static_cast<std::uint16_t>(ip_len_ + tcp_len));
    put_be16(p + 4, static_cast<std::uint16_t>(id_ + index_));
    put_be16(p + 10, 0);
    put_be16(p + 10, rivlet::wire::checksum({p, ip_len_}));
  }
  std::uint8_t* tcp = p + ip_len_;
  put_be32(tcp + 4, seq_ + static_cast<std::uint32_t>(offset_));
  std::uint8_t flags = flags_;
  if (left_ > length) flags &= static_cast<std::uint8_t>(~(FIN | PSH));
  if (index_ > 0) flags &= static_cast<std::uint8_t>(~CWR);
  tcp[13] = flags;
  put_be16(tcp + 16, 0);
  rivlet::wire::Checksum sum;
  if (v6_) {
    sum.add({p + 8, 32});
  } else {
    sum.add({p + 12, 8});
  }
  sum.add_u16(TCP).add_u16(static_cast<std::uint16_t>(tcp_len)).add({tcp, tcp_len});
  put_be16(tcp + 16, sum.finish());
  return headers_len_ + length;
}

}  // namespace zq::platform
