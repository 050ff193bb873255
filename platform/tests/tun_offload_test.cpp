/*
 * Feeds hand-built device reads, an offload header followed by a packet, through OffloadSplitter
 * and checks what comes out by parsing it again and verifying its checksums. Reads are made by
 * with_header() around packets from burst() or the wire builders, with payloads from pattern() so
 * that joined segments can be compared with the input. A splitter is loaded once per read, then
 * next() is called while pending() holds. The opposite direction, segmentation_header(), is tested
 * by passing its result back through the same splitter.
 */
#include "platform/linux/tun_offload.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "rivlet/wire/checksum.hpp"
#include "rivlet/wire/packet.hpp"

namespace zq::platform {
namespace {

using namespace rivlet;
namespace fl = wire::tcp_flags;

// NEEDS_CSUM goes into the flags byte and the GSO values into the byte after it, so the two ones
// do not clash.
constexpr std::uint8_t NEEDS_CSUM = 1, GSO_TCPV4 = 1, GSO_TCPV6 = 4;

// What the device reads: the offload header, then `packet`.
Bytes with_header(const Bytes& packet, std::uint8_t flags, std::uint8_t gso, std::uint16_t gso_size,
                  std::uint16_t csum_start, std::uint16_t csum_offset) {
  Bytes read(VNET_HDR_LEN);
  read[0] = flags;
  read[1] = gso;
  // The first field, the header length, stays zero, so load() has to succeed without help from it.
  // The four fields fill bytes 2 to 9.
  const std::uint16_t fields[4] = {0, gso_size, csum_start, csum_offset};
  std::memcpy(&read[2], fields, sizeof fields);  // host order, as the device writes them
  read.insert(read.end(), packet.begin(), packet.end());
  return read;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The period of 23 divides none of the segment sizes used here (1460 is 63 * 23 + 11), so a
  // swapped or repeated full-size segment changes the joined text.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The burst as the kernel hands it over: one TCP packet with the whole payload; its checksum
// holds only the pseudo-header's sum, as the device leaves it.
Bytes burst(const SocketAddress& src, const SocketAddress& dst, std::uint16_t flags,
            const std::string& payload) {
  wire::TcpHeader h;
  h.src_port = src.port;
  h.dst_port = dst.port;
  h.seq = 0xFFFFF000;  // the segments' numbers wrap
  h.ack = 77;
  h.flags = flags;
  h.window = 512;
  // The builder needs room for the largest packet and returns the length it used; the resize then
  // trims the buffer to it.
  Bytes b(wire::MAX_PACKET);
  b.resize(wire::build_tcp_packet(
      b, src, dst, h, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
  return b;
}

// Both families should give three segments: two full ones and a rest of 580 bytes for IPv4 or 620
// for IPv6. The sizes, sequence numbers, flags and checksums are checked per segment, and the
// payload as a whole.
TEST(TunOffload, ABurstIsCutIntoTheSegmentsTheKernelWouldHaveSent) {
  const std::string payload = pattern(3500);
  struct Case {
    const char* src;
    const char* dst;
    std::uint8_t gso;
    std::uint16_t mss;
  } cases[] = {{"10.66.0.2", "198.19.0.2", GSO_TCPV4, 1460},
               {"fd66:66::2", "2001:db8::2", GSO_TCPV6, 1440}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    const SocketAddress src{IpAddress::parse(c.src), 40000}, dst{IpAddress::parse(c.dst), 5201};
    Bytes packet = burst(src, dst, fl::ACK | fl::PSH | fl::FIN | fl::CWR, payload);
    // Changed after the packet was built, so a header checksum copied from the input would not
    // match; the splitter must compute it again.
    if (c.gso == GSO_TCPV4) packet[4] = 0x12, packet[5] = 0x34;  // identification 0x1234
    const std::size_t ip_len = c.gso == GSO_TCPV6 ? 40 : 20;
    // The checksum start counts from the packet, not from the read, so it equals the IP header's
    // length. 16 is the checksum field's place within the TCP header.
    Bytes read =
        with_header(packet, NEEDS_CSUM, c.gso, c.mss, static_cast<std::uint16_t>(ip_len), 16);

    OffloadSplitter splitter;
    ASSERT_TRUE(splitter.load(read));
    std::string joined;
    const std::size_t sizes[] = {c.mss, c.mss, 3500 - 2u * c.mss};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(splitter.pending());
      Bytes out(1500);
      const std::size_t n = splitter.next(out);
      // A full segment fills the 1500-byte buffer exactly in both families: 20 + 20 + 1460 or 40 +
      // 20 + 1440.
      ASSERT_EQ(n, ip_len + 20 + sizes[i]);
      out.resize(n);
      auto p = wire::parse_packet(out);
      ASSERT_TRUE(p) << i;
      EXPECT_EQ(p->src(), src);
      EXPECT_EQ(p->dst(), dst);
      EXPECT_EQ(p->tcp.seq, 0xFFFFF000u + static_cast<std::uint32_t>(i * c.mss));
      EXPECT_EQ(p->tcp.ack, 77u);
      // CWR belongs on the first segment alone, and PSH and FIN on the last: a FIN on an earlier
      // one would end the stream before its remaining data.
      const std::uint16_t expected =
          fl::ACK | (i == 0 ? fl::CWR : 0) | (i == 2 ? fl::PSH | fl::FIN : 0);
      EXPECT_EQ(p->tcp.flags & 0xFF, expected) << i;
      EXPECT_TRUE(wire::tcp_checksum_ok(ByteView(out).subspan(ip_len), p->src_ip(), p->dst_ip()))
          << i;
      if (c.gso == GSO_TCPV4) {
        EXPECT_EQ(wire::checksum(ByteView(out).first(20)), 0) << i;  // the header sums to zero
        // The identification goes up by one per segment: 0x1234, 0x1235, 0x1236.
        EXPECT_EQ(out[4] << 8 | out[5], 0x1234 + i);
      }
      joined.append(p->payload.begin(), p->payload.end());
    }
    EXPECT_FALSE(splitter.pending());
    EXPECT_EQ(joined, payload);
  }
}

// A round trip: the header made for an outgoing packet is put in front of it and the splitter
// reads both back. This ties the header's fields to the partial checksum that the offload builder
// leaves in the packet.
TEST(TunOffload, WhatTheStackWritesForSegmentationComesOutAsTheSegmentsItWouldHaveSent) {
  const std::string payload = pattern(4000);
  for (const char* family : {"v4", "v6"}) {
    SCOPED_TRACE(family);
    const bool v6 = family[1] == '6';
    const SocketAddress src{IpAddress::parse(v6 ? "2001:db8::2" : "198.19.0.2"), 443};
    const SocketAddress dst{IpAddress::parse(v6 ? "fd66:66::2" : "10.66.0.2"), 40000};
    wire::TcpHeader h;
    h.src_port = src.port;
    h.dst_port = dst.port;
    // The first segment starts 1024 below the wrap, so the second starts at 0xFFFFFC00 + 1400,
    // which is 376 in 32 bits.
    h.seq = 0xFFFFFC00;
    h.ack = 9;
    h.flags = fl::ACK | fl::PSH;
    h.window = 16384;
    Bytes packet(wire::MAX_PACKET);
    packet.resize(wire::build_tcp_packet_for_offload(
        packet, src, dst, h,
        {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
    const auto header = segmentation_header(packet, 1400);
    ASSERT_TRUE(header);
    Bytes read(header->begin(), header->end());
    read.insert(read.end(), packet.begin(), packet.end());

    // The splitter does what the kernel does with such a packet.
    OffloadSplitter splitter;
    ASSERT_TRUE(splitter.load(read));
    std::string joined;
    for (int i = 0; splitter.pending(); ++i) {
      Bytes out(1500);
      out.resize(splitter.next(out));
      auto p = wire::parse_packet(out);
      ASSERT_TRUE(p) << i;
      EXPECT_EQ(p->src(), src);
      EXPECT_EQ(p->tcp.seq, 0xFFFFFC00u + static_cast<std::uint32_t>(i * 1400));
      EXPECT_EQ(p->payload.size(), i < 2 ? 1400u : 1200u);
      EXPECT_TRUE(
          wire::tcp_checksum_ok(ByteView(out).subspan(v6 ? 40 : 20), p->src_ip(), p->dst_ip()))
          << i;
      joined.append(p->payload.begin(), p->payload.end());
    }
    // The loop runs until nothing is pending and has no fixed count, so this comparison is what
    // catches a missing or extra segment with data.
    EXPECT_EQ(joined, payload);
  }
}

TEST(TunOffload, OnlyWholeTcpPacketsWithoutOptionalIpHeadersGetASegmentationHeader) {
  const SocketAddress src{IpAddress::parse("198.19.0.2"), 443},
      dst{IpAddress::parse("10.66.0.2"), 1};
  Bytes tcp = burst(src, dst, fl::ACK, pattern(3000));
  // The unchanged packet must be accepted first; otherwise the refusals below would prove nothing
  // about their causes.
  EXPECT_TRUE(segmentation_header(tcp, 1400));
  Bytes udp(wire::MAX_PACKET);
  udp.resize(wire::build_udp_packet(udp, src, dst, {}));
  Bytes ip_options = tcp;
  // The low nibble counts 32-bit words, so 6 claims a 24-byte IP header, which means options.
  ip_options[0] = 0x46;
  // Thirty bytes hold the IP header but end halfway through the TCP header.
  Bytes truncated(tcp.begin(), tcp.begin() + 30);
  const struct {
    const char* what;
    Bytes packet;
    std::uint16_t segment_size;
  } refused[] = {{"udp", udp, 1400},
                 {"ip options", ip_options, 1400},
                 {"truncated", truncated, 1400},
                 {"no segment size", tcp, 0},
                 {"empty", {}, 1400}};
  for (const auto& r : refused)
    EXPECT_FALSE(segmentation_header(r.packet, r.segment_size)) << r.what;
}

TEST(TunOffload, APacketThatOnlyAsksForItsChecksumGetsItAndLongOnesAreCut) {
  const SocketAddress src{IpAddress::parse("10.66.0.2"), 5353},
      dst{IpAddress::parse("198.19.0.2"), 53};
  const std::string payload = pattern(100);
  Bytes packet(wire::MAX_PACKET);
  packet.resize(wire::build_udp_packet(
      packet, src, dst, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
  // The device's partial checksum: the pseudo-header's sum alone.
  const std::uint16_t partial = static_cast<std::uint16_t>(
      ~wire::Checksum().add_pseudo_header(src.ip, dst.ip, 17, 108).finish());
  // The UDP checksum sits at 20 + 6 = 26, high byte first, the same place the header's start and
  // offset name.
  packet[26] = static_cast<std::uint8_t>(partial >> 8);
  packet[27] = static_cast<std::uint8_t>(partial);
  Bytes read = with_header(packet, NEEDS_CSUM, 0, 0, 20, 6);

  OffloadSplitter splitter;
  ASSERT_TRUE(splitter.load(read));
  Bytes out(1500);
  const std::size_t n = splitter.next(out);
  ASSERT_EQ(n, packet.size());
  out.resize(n);
  EXPECT_TRUE(wire::udp_checksum_ok(ByteView(out).subspan(20), src.ip, dst.ip));
  EXPECT_FALSE(splitter.pending());

  // A segment longer than the reader's buffer comes out cut, with its full length.
  Bytes big = burst(src, dst, fl::ACK, pattern(3000));
  Bytes big_read = with_header(big, NEEDS_CSUM, GSO_TCPV4, 1460, 20, 16);
  ASSERT_TRUE(splitter.load(big_read));
  Bytes small(100);
  // The return value is the full length, 20 + 20 + 1460, although 100 bytes fit, so a caller must
  // compare it with its buffer before using the data.
  EXPECT_EQ(splitter.next(small), 1500u);
  EXPECT_EQ(small[0] >> 4, 4);
}

// One splitter takes all the bad reads in turn, so the last check also shows that no refused load
// left segments behind.
TEST(TunOffload, ReadsItCannotTakeApartGiveNothing) {
  OffloadSplitter splitter;
  Bytes tiny(4);
  EXPECT_FALSE(splitter.load(tiny));  // shorter than the header
  const SocketAddress src{IpAddress::parse("10.66.0.2"), 1}, dst{IpAddress::parse("198.19.0.2"), 2};
  Bytes packet = burst(src, dst, fl::ACK, pattern(3000));
  Bytes udp_gso = with_header(packet, NEEDS_CSUM, 3, 1460, 20, 16);  // UDP offload: not asked for
  EXPECT_FALSE(splitter.load(udp_gso));
  // The packet is IPv4 while the header announces IPv6 segmentation.
  Bytes wrong_family = with_header(packet, NEEDS_CSUM, GSO_TCPV6, 1460, 20, 16);
  EXPECT_FALSE(splitter.load(wrong_family));
  // With a segment size of zero, cutting could never get through the payload.
  Bytes no_size = with_header(packet, NEEDS_CSUM, GSO_TCPV4, 0, 20, 16);
  EXPECT_FALSE(splitter.load(no_size));
  // The checksum field would lie at 20 + 4000, past the end of the 3040-byte packet.
  Bytes bad_offset = with_header(packet, NEEDS_CSUM, 0, 0, 20, 4000);
  EXPECT_FALSE(splitter.load(bad_offset));
  EXPECT_FALSE(splitter.pending());
}

}  // namespace
}  // namespace zq::platform
