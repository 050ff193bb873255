// Packet parsing and building, checked against fixtures computed independently of this code.

#include <gtest/gtest.h>

#include <random>

#include "rivlet/tests/support/hex.hpp"
#include "rivlet/wire/checksum.hpp"
#include "rivlet/wire/packet.hpp"

namespace rivlet::wire {
namespace {

using test::from_hex;
using zq::ByteView;
namespace fl = tcp_flags;

// IPv4 SYN of 48 bytes: a 20-byte IP header, then a 28-byte TCP header (data offset 7) whose last
// 8 bytes are options. The first option, 02 04 05 b4, is an MSS of 0x05b4 = 1460.
const char* SYN4 =
    "45 00 00 30 00 00 40 00 80 06 ba eb 0a 00 00 02 5d b8 d8 22 9c 40 00 50 01 02 03 04 00 00 00 "
    "00 "
    "70 02 fa f0 a7 bb 00 00 02 04 05 b4 01 01 04 02";
const char* PSH4 =
    "45 00 00 2d 00 00 40 00 80 06 ba ee 5d b8 d8 22 0a 00 00 02 00 50 9c 40 ff ff ff f0 01 02 03 "
    "05 "
    "50 18 40 00 4b 90 00 00 68 65 6c 6c 6f";
// UDP length 11 is the 8-byte header plus "abc", so the checksum has to pad the odd last byte with
// a zero.
const char* UDP4 =
    "45 00 00 1f 00 00 40 00 80 11 ba f1 0a 00 00 02 5d b8 d8 22 14 e9 00 35 00 0b e6 7a 61 62 63";
// In the byte pair 51 10, the high half of 0x51 is data offset 5 and its lowest bit is NS, while
// 0x10 is ACK. A parser reading flags from the second byte alone would lose NS.
const char* TCP6 =
    "60 00 00 00 00 18 06 80 fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 20 01 0d b8 00 00 00 "
    "00 "
    "00 00 00 00 00 00 00 01 01 bb c3 50 00 00 00 07 00 00 00 09 51 10 03 e8 c8 75 00 00 78 79 7a "
    "21";
// Payload length 0x24 = 36 covers 24 bytes of extension headers and a 12-byte UDP datagram. The
// first extension header has length byte 0 and takes 8 bytes, the second has length byte 1 and
// takes 16, since that byte counts 8-byte units beyond the first.
const char* UDP6_EXT =
    "60 00 00 00 00 24 00 80 fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 20 01 0d b8 00 00 00 "
    "00 "
    "00 00 00 00 00 00 00 01 3c 00 01 04 00 00 00 00 11 01 01 0c 00 00 00 00 00 00 00 00 00 00 00 "
    "00 "
    "03 e8 07 d0 00 0c f0 9e 64 61 74 61";
// The UDP checksum of this datagram computes to zero and is sent as all ones.
const char* UDP4_ZERO_SUM =
    "45 00 00 1e 00 00 40 00 80 11 ba f2 0a 00 00 02 5d b8 d8 22 00 01 00 02 00 0a ff ff bf fa";

std::string text(ByteView b) { return std::string(b.begin(), b.end()); }

struct Fixture {
  // Becomes the suffix of the generated test name, so it must be unique within the suite.
  const char* name;
  const char* hex;
  Transport transport;
  const char* src;
  const char* dst;
  // Compared as a C string, so an expected payload cannot contain a zero byte.
  const char* payload;
};

class PacketFixture : public ::testing::TestWithParam<Fixture> {};

// Parse, check the addresses and payload, then build the same packet again from the parsed
// values: the bytes must come out identical, checksums included.
TEST_P(PacketFixture, ParsesAndBuildsBackTheSameBytes) {
  const Fixture& fx = GetParam();
  const zq::Bytes bytes = from_hex(fx.hex);
  auto p = parse_packet(bytes);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->transport, fx.transport);
  EXPECT_EQ(p->src().to_string(), fx.src);
  EXPECT_EQ(p->dst().to_string(), fx.dst);
  EXPECT_EQ(text(p->payload), fx.payload);

  // Spare room beyond the expected size; the resize to n below makes the comparison cover the
  // returned length as well as the bytes.
  zq::Bytes out(bytes.size() + 64);
  std::size_t n = 0;
  if (fx.transport == Transport::Tcp) {
    EXPECT_TRUE(tcp_checksum_ok(ByteView(bytes).subspan(ip_header_len(p->is_v6())), p->src_ip(),
                                p->dst_ip()));
    // The builders receive no TTL, identification or IP flags, so a fixture can only round-trip if
    // it carries the values they write themselves, such as TTL 128 and don't-fragment for IPv4.
    n = build_tcp_packet(out, p->src(), p->dst(), p->tcp, p->payload);
  } else {
    n = build_udp_packet(out, p->src(), p->dst(), p->payload);
  }
  out.resize(n);
  EXPECT_EQ(out, bytes);
}

// UDP6_EXT is left out because the builder is given only addresses and payload and could not
// recreate its extension headers. In udp4_zero_sum the pseudo-header, ports and length add up to
// 0x4005, and the payload word 0xbffa brings that to 0xffff, whose complement is zero.
INSTANTIATE_TEST_SUITE_P(Fixtures, PacketFixture,
                         ::testing::Values(Fixture{"syn4", SYN4, Transport::Tcp, "10.0.0.2:40000",
                                                   "93.184.216.34:80", ""},
                                           Fixture{"psh4", PSH4, Transport::Tcp, "93.184.216.34:80",
                                                   "10.0.0.2:40000", "hello"},
                                           Fixture{"udp4_odd_length", UDP4, Transport::Udp,
                                                   "10.0.0.2:5353", "93.184.216.34:53", "abc"},
                                           Fixture{"tcp6_with_ns", TCP6, Transport::Tcp,
                                                   "[fd00::2]:443", "[2001:db8::1]:50000", "xyz!"},
                                           Fixture{"udp4_zero_sum", UDP4_ZERO_SUM, Transport::Udp,
                                                   "10.0.0.2:1", "93.184.216.34:2", "\xbf\xfa"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Packet, ReadsTcpFieldsAndOptions) {
  const zq::Bytes syn = from_hex(SYN4), tcp6 = from_hex(TCP6);
  auto p = parse_packet(syn);
  ASSERT_TRUE(p);
  const auto& h = std::get<Ipv4Header>(p->ip);
  EXPECT_TRUE(h.dont_fragment);
  EXPECT_EQ(h.ttl, 128);
  EXPECT_EQ(p->tcp.seq, 0x01020304u);
  EXPECT_EQ(p->tcp.flags, fl::SYN);
  EXPECT_EQ(p->tcp.window, 64240);
  EXPECT_EQ(p->tcp.mss(), 1460);
  EXPECT_EQ(p->tcp.summary(), "TcpHeader { seq: 16909060, ack: 0, flags: SYN }");

  auto q = parse_packet(tcp6);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tcp.flags, fl::NS | fl::ACK);
  EXPECT_EQ(q->tcp.mss(), std::nullopt);
}

TEST(Packet, StepsOverIpv6ExtensionHeaders) {
  const zq::Bytes b = from_hex(UDP6_EXT);
  auto p = parse_packet(b);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->transport, Transport::Udp);
  EXPECT_EQ(p->udp.dst_port, 2000);
  EXPECT_EQ(text(p->payload), "data");
  // The UDP header starts after the 40-byte fixed header and the 24 bytes of extension headers.
  EXPECT_TRUE(udp_checksum_ok(ByteView(b).subspan(40 + 24), p->src_ip(), p->dst_ip()));
}

TEST(Packet, CutsTrailingBytesBeyondTheTotalLength) {
  zq::Bytes b = from_hex(PSH4);
  // The total length field still says 45 while the buffer now holds 51 bytes, so the payload must
  // end by the header and not by the buffer.
  b.insert(b.end(), {0, 0, 0, 0, 0, 0});
  auto p = parse_packet(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(text(p->payload), "hello");
}

// Everything that is not plain TCP or UDP is an unknown transport carrying the IP payload.
TEST(Packet, OtherProtocolsAndFragmentsAreUnknownTransports) {
  // ICMP echo request 10.0.0.2 -> 10.0.0.1
  zq::Bytes icmp = from_hex(
      "45 00 00 1c 00 00 40 00 40 01 00 00 0a 00 00 02 0a 00 00 01 08 00 f7 ff 00 00 00 00");
  // The header checksum in these bytes is zero, which does not match the header, yet parsing must
  // succeed: parse_packet does not verify it. The edits to frag below rely on this too.
  auto p = parse_packet(icmp);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->transport, Transport::Unknown);
  EXPECT_EQ(p->protocol, PROTO_ICMP);
  EXPECT_EQ(p->payload.size(), 8u);
  EXPECT_EQ(p->dst().port, 0);

  zq::Bytes frag = from_hex(PSH4);
  frag[6] = 0x20;  // more fragments, offset 0: the TCP header is there but the segment is not whole
  frag[7] = 0x00;
  p = parse_packet(frag);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->fragment);
  EXPECT_EQ(p->transport, Transport::Unknown);
  // The 20-byte TCP header stays in the payload, ahead of the 5 bytes of "hello".
  EXPECT_EQ(p->payload.size(), 25u);

  // IPv6 with a fragment header: offset 8 (a later fragment), then with offset 0 and M clear.
  zq::Bytes v6 = from_hex(TCP6);
  // Next header 6 (TCP), then the offset field 0x0040: its upper 13 bits give 8 units of 8 bytes,
  // and the lowest bit, M, is clear.
  const zq::Bytes fh = from_hex("06 00 00 40 00 00 00 01");
  v6.insert(v6.begin() + 40, fh.begin(), fh.end());
  // The payload length must grow from 24 to 32 to cover the inserted header, or the last 8 bytes
  // would be cut off as trailing data.
  v6[5] = static_cast<std::uint8_t>(v6[5] + 8);
  v6[6] = PROTO_IPV6_FRAGMENT;
  p = parse_packet(v6);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->fragment);
  EXPECT_EQ(p->transport, Transport::Unknown);
  v6[42] = 0;
  v6[43] = 0;  // atomic fragment: the whole packet is here
  p = parse_packet(v6);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->transport, Transport::Tcp);
  EXPECT_EQ(text(p->payload), "xyz!");
}

TEST(Packet, RejectsMalformedBytes) {
  struct Case {
    const char* name;
    zq::Bytes bytes;
  };
  // Takes the packet by value, so each case changes its own copy and calls can be nested, as the
  // jumbogram case does.
  auto with = [](zq::Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  const zq::Bytes psh = from_hex(PSH4), udp = from_hex(UDP4), tcp6 = from_hex(TCP6),
                  udp6 = from_hex(UDP6_EXT);
  auto cut = [](const char* hex, std::size_t n) {
    zq::Bytes b = from_hex(hex);
    b.resize(n);
    return b;
  };
  // Each edit breaks one length rule. For instance, 0x4F claims a 60-byte IPv4 header in a 45-byte
  // packet, data offset 0xF0 claims 60 bytes in a 25-byte segment, and extension length 0x20
  // claims 33 * 8 = 264 bytes of a 36-byte payload.
  const Case cases[] = {
      {"empty", {}},
      {"version 5", from_hex("55 00 00 14")},
      {"ipv4 shorter than its header", cut(PSH4, 19)},
      {"ipv4 header length below 20", with(psh, 0, 0x44)},
      {"ipv4 header longer than the packet", with(psh, 0, 0x4F)},
      {"ipv4 total length beyond the bytes", with(psh, 3, 0x40)},
      {"ipv4 total length below the header", with(psh, 3, 0x10)},
      {"tcp header cut", cut(SYN4, 30)},
      {"tcp data offset below 5", with(psh, 32, 0x40)},
      {"tcp data offset beyond the segment", with(psh, 32, 0xF0)},
      {"udp length beyond the bytes", with(udp, 25, 0x20)},
      {"udp length below 8", with(udp, 25, 0x04)},
      {"ipv6 shorter than its header", cut(TCP6, 39)},
      {"ipv6 payload length beyond the bytes", with(tcp6, 5, 0x40)},
      {"ipv6 extension header beyond the payload", with(udp6, 41, 0x20)},
      {"ipv6 jumbogram", with(with(tcp6, 5, 0), 6, PROTO_HOP_BY_HOP)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_packet(c.bytes)) << c.name;
  }
}

TEST(Checksum, MatchesTheRfc1071Example) {
  // RFC 1071 §3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  const zq::Bytes b = from_hex("00 01 f2 03 f4 f5 f6 f7");
  EXPECT_EQ(checksum(b), 0xFFFF - 0xDDF2);
}

// The word-at-a-time sum against a plain 16-bit reference, for every length and split point.
TEST(Checksum, AgreesWithAPlainSumForAnyLengthAndSplit) {
  // The fixed seed makes a failing length and split reproducible.
  std::mt19937 rng(7);
  // Pads an odd last byte with a zero low byte, folds the carries back until the sum fits 16 bits,
  // then complements it.
  auto reference = [](ByteView b) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < b.size(); i += 2)
      s += (std::uint32_t(b[i]) << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
  };
  for (std::size_t len = 0; len < 80; ++len) {
    zq::Bytes b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Splits stay even so that the second part starts on a 16-bit word boundary, as in the unsplit
    // data. Splits at 0 and at len also cover adding an empty view.
    for (std::size_t split = 0; split <= len; split += 2) {
      Checksum c;
      c.add(ByteView(b).first(split)).add(ByteView(b).subspan(split));
      ASSERT_EQ(c.finish(), reference(b)) << "len " << len << " split " << split;
    }
  }
}

TEST(Tcp, MssOptionsFitIntoFortyBytes) {
  TcpHeader h;
  // Ten options of 4 bytes fill the 40 bytes exactly, giving a 20 + 40 = 60 byte header; eleven
  // would need 44. With several MSS options present, mss() reports the first.
  const std::uint16_t ten[10] = {1460, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_TRUE(h.set_mss_options(ten));
  EXPECT_EQ(h.header_len(), 60u);
  EXPECT_EQ(h.mss(), 1460);
  const std::uint16_t eleven[11] = {};
  EXPECT_FALSE(h.set_mss_options(eleven));
}

TEST(Tcp, SkipsOtherOptionsToFindTheMss) {
  TcpHeader h;
  // Two one-byte NOPs and a 10-byte timestamp option put the MSS option at offset 12, with its
  // length at index 13 and its value 0x0578 = 1400 after that.
  const zq::Bytes opts = from_hex("01 01 08 0a 00 00 00 01 00 00 00 02 02 04 05 78");
  std::copy(opts.begin(), opts.end(), h.options.begin());
  h.options_len = static_cast<std::uint8_t>(opts.size());
  EXPECT_EQ(h.mss(), 1400);
  h.options[13] = 0;  // option length 0 would never advance: stop instead
  EXPECT_EQ(h.mss(), std::nullopt);
}

}  // namespace
}  // namespace rivlet::wire
