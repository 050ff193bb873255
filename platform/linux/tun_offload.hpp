#pragma once
// Packets read from a TUN device opened with IFF_VNET_HDR and TCP segmentation offload, handed
// out as the ordinary packets the kernel would otherwise have sent one by one.
//
// With offload the kernel passes a TCP sender's whole burst (up to the window) as one large
// packet behind a struct virtio_net_hdr, instead of segmenting it and queueing every segment
// into the device: one read instead of one per segment, for the kernel one transmit. Here the
// burst is cut back into segments of the sender's MSS, exactly as the kernel's own segmentation
// does (IPv4 identification counting up, FIN and PSH on the last segment only, CWR on the first
// only), with complete checksums; a packet that only asks for its checksum gets it completed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zq::platform {

// The offload header before every packet (struct virtio_net_hdr, without mergeable buffers).
inline constexpr std::size_t VNET_HDR_LEN = 10;
using OffloadHeader = std::array<std::uint8_t, VNET_HDR_LEN>;

// Where the IP and the TCP header of a TCP packet end, when the packet holds both whole (IPv4,
// or IPv6 without extension headers).
struct TcpHeaders {
  bool v6;
  std::size_t ip_len;
  std::size_t headers_len;  // IP and TCP header
};
std::optional<TcpHeaders> tcp_headers(std::span<const std::uint8_t> packet);

// The header that asks the kernel to cut a TCP packet we write into segments of `segment_size`
// payload bytes and to complete their checksums (the TCP checksum field holds the pseudo-header
// sum). Nothing for a packet that is not IPv4 (without options) or IPv6 (without extension
// headers) carrying a whole TCP header.
std::optional<OffloadHeader> segmentation_header(std::span<const std::uint8_t> packet,
                                                 std::uint16_t segment_size);

class OffloadSplitter {
 public:
  // Takes one read from the device: the header, then the packet. The bytes must stay in place
  // until the last packet has been taken. False (nothing to hand out) for a packet this cannot
  // take apart; the device never sends one.
  bool load(std::span<std::uint8_t> read);
  bool pending() const { return left_ > 0 || whole_.size() > 0; }
  // Copies the next packet into `out`, cut to its size, and returns the packet's full length.
  // Only while pending().
  std::size_t next(std::span<std::uint8_t> out);

 private:
  std::size_t build(std::span<std::uint8_t> out, std::size_t length);

  std::span<std::uint8_t> whole_;   // a packet handed out as it is
  std::span<std::uint8_t> packet_;  // the burst: headers, then the payload
  std::size_t ip_len_ = 0;
  std::size_t headers_len_ = 0;  // IP and TCP header
  std::size_t mss_ = 0;
  std::size_t offset_ = 0;  // payload bytes handed out
  std::size_t left_ = 0;    // payload bytes still to hand out
  std::uint32_t seq_ = 0;
  std::uint16_t id_ = 0;
  std::uint16_t flags_ = 0;  // the TCP flags, NS included
  bool v6_ = false;
  unsigned index_ = 0;
};

}  // namespace zq::platform
