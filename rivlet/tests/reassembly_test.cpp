// Reassembly of IP fragments on its own: orders, duplicates, overlaps, time-outs and limits.

#include "rivlet/reassembly.hpp"

#include <gtest/gtest.h>

#include "rivlet/tests/support/peer.hpp"
#include "rivlet/wire/checksum.hpp"

namespace rivlet {
namespace {

using namespace std::chrono_literals;

SocketAddress addr(const char* ip, std::uint16_t port) { return {IpAddress::parse(ip), port}; }

std::string payload_of(std::size_t n, char seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13 + i / 251);
  return s;
}

// Feeds fragments to one reassembler at chosen times and collects the whole packets.
struct Feeder {
  explicit Feeder(ReassemblyLimits limits = {}) : r(limits) {}
  Reassembler r;
  Instant t0{};
  std::vector<zq::Bytes> wholes;

  // True when this fragment completed a packet.
  bool feed(const zq::Bytes& fragment, Duration at = {}) {
    auto p = wire::parse_packet(fragment);
    EXPECT_TRUE(p && p->fragment);
    if (!p || !p->fragment) return false;
    auto whole = r.add(*p, t0 + at);
    if (!whole) return false;
    wholes.push_back(std::move(*whole));
    return true;
  }
};

// One piece of the datagram as a case sends it.
struct Piece {
  std::size_t offset;
  std::size_t len;
  bool more;
  Duration at = {};
  bool altered = false;  // its bytes differ from the datagram's
};

struct Case {
  const char* name;
  std::vector<Piece> pieces;
  bool whole;  // the datagram comes out whole, once
  std::uint8_t protocol = wire::PROTO_UDP;
};

// A datagram of 3000 bytes (UDP header and payload) in fragments of 1480 bytes.
constexpr Piece A{0, 1480, true}, B{1480, 1480, true}, C{2960, 40, false};

Piece at(Piece p, Duration t) {
  p.at = t;
  return p;
}
Piece altered(Piece p) {
  p.altered = true;
  return p;
}

TEST(Reassembly, CasesOverBothFamilies) {
  const std::vector<Case> cases = {
      {"in order", {A, B, C}, true},
      {"last first", {C, B, A}, true},
      {"first last", {B, C, A}, true},
      {"exact duplicate", {A, B, B, C}, true},
      {"duplicate of the last", {C, A, C, B}, true},
      {"overlap into the next", {{0, 1488, true}, B, C}, false},
      {"overlap from behind", {A, {1472, 1488, true}, C}, false},
      {"overlap, then the right pieces", {A, {8, 8, true}, B, C}, false},
      {"same place, other bytes", {A, altered(B), B, C}, false},
      {"same place, other length", {A, {1480, 1488, true}, B, C}, false},
      {"a piece inside another", {A, B, {1488, 16, true}, C}, false},
      {"two different ends", {A, C, {2960, 48, false}, B}, false},
      {"data past the end", {{2960, 40, false}, {2952, 56, true}, A, B}, false},
      {"not a multiple of 8 is ignored", {{0, 1477, true}, A, B, C}, true},
      {"empty piece before more is ignored", {{1480, 0, true}, A, B, C}, true},
      {"an empty last piece", {A, B, {2960, 40, true}, {3000, 0, false}}, true},
      {"a gap never completes", {A, C}, false},
      {"within the time", {A, B, at(C, 29s)}, true},
      {"after the time", {A, B, at(C, 30s)}, false},
      {"time runs from the first piece", {A, at(B, 20s), at(C, 31s)}, false},
      {"a short first piece", {{0, 16, true}, {16, 2984, false}}, false, wire::PROTO_TCP},
      {"enough of the first piece", {{0, 24, true}, {24, 2976, false}}, true, wire::PROTO_TCP},
  };
  const std::string payload = payload_of(3000 - wire::UDP_HEADER_LEN);
  for (const char* family : {"v4", "v6"}) {
    const bool v6 = family[1] == '6';
    const SocketAddress src = addr(v6 ? "fd00::2" : "10.0.0.2", 5000);
    const SocketAddress dst = addr(v6 ? "fd00::1" : "10.0.0.1", 53);
    const zq::Bytes datagram = test::udp_datagram(src, dst, payload);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(family) + ": " + c.name);
      Feeder f;
      zq::Bytes other = datagram;
      for (auto& b : other) b ^= 0x5A;
      for (const Piece& p : c.pieces) {
        f.feed(test::fragment(src, dst, c.protocol, 77, p.altered ? other : datagram, p.offset,
                              p.len, p.more),
               p.at);
      }
      ASSERT_EQ(f.wholes.size(), c.whole ? 1u : 0u);
      if (!c.whole) continue;
      EXPECT_EQ(f.r.pending(), 0u);
      EXPECT_EQ(f.r.pending_bytes(), 0u);
      // The first fragment's IP header without fragment fields, then the datagram's bytes.
      const zq::Bytes& whole = f.wholes[0];
      const std::size_t ip_len = wire::ip_header_len(v6);
      ASSERT_EQ(whole.size(), ip_len + datagram.size());
      EXPECT_TRUE(std::equal(whole.begin() + ip_len, whole.end(), datagram.begin()));
      if (v6) {
        auto h = wire::Ipv6Header::parse(whole);
        ASSERT_TRUE(h);
        EXPECT_FALSE(h->fragment);
        EXPECT_EQ(h->protocol, c.protocol);
      } else {
        auto h = wire::Ipv4Header::parse(whole);
        ASSERT_TRUE(h);
        EXPECT_FALSE(h->header.is_fragment());
        EXPECT_EQ(h->header.protocol, c.protocol);
        EXPECT_EQ(wire::checksum(zq::ByteView(whole).first(ip_len)), 0);
      }
      if (c.protocol != wire::PROTO_UDP) continue;
      auto p = wire::parse_packet(whole);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->transport, wire::Transport::Udp);
      EXPECT_EQ(p->src(), src);
      EXPECT_EQ(p->dst(), dst);
      EXPECT_TRUE(zq::as_text(p->payload) == payload);
    }
  }
}

// Fragments of different datagrams interleave; each is known by its addresses, identification
// and (IPv4) protocol.
TEST(Reassembly, InterleavedDatagramsStayApart) {
  const SocketAddress a = addr("10.0.0.2", 5000), b = addr("10.0.0.3", 5000),
                      dst = addr("10.0.0.1", 53);
  auto one = test::udp_fragments(a, dst, payload_of(4000, 1), 9);
  auto two = test::udp_fragments(b, dst, payload_of(4000, 2), 9);  // same id, other source
  auto three = test::udp_fragments(a, dst, payload_of(4000, 3), 10);
  Feeder f;
  for (std::size_t i = 0; i < one.size(); ++i) {
    f.feed(one[i]);
    f.feed(two[two.size() - 1 - i]);
    f.feed(three[i]);
  }
  // Each completes with its last missing fragment: one, two, three.
  ASSERT_EQ(f.wholes.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    auto p = wire::parse_packet(f.wholes[k]);
    ASSERT_TRUE(p && p->transport == wire::Transport::Udp);
    EXPECT_EQ(p->src_ip(), k == 1 ? b.ip : a.ip);
    const std::string want = payload_of(4000, static_cast<char>(k + 1));
    EXPECT_TRUE(zq::as_text(p->payload) == want);
  }
}

// The largest UDP datagram IPv4 carries comes through; a fragment that would make the packet
// longer than IPv4 allows is dropped.
TEST(Reassembly, LargestDatagramAndNoLonger) {
  const SocketAddress src = addr("10.0.0.2", 5000), dst = addr("10.0.0.1", 53);
  const std::string payload = payload_of(65507);
  Feeder f;
  for (const auto& frag : test::udp_fragments(src, dst, payload, 1)) f.feed(frag);
  ASSERT_EQ(f.wholes.size(), 1u);
  EXPECT_EQ(f.wholes[0].size(), 65535u);
  auto p = wire::parse_packet(f.wholes[0]);
  ASSERT_TRUE(p && p->transport == wire::Transport::Udp);
  EXPECT_EQ(p->payload.size(), payload.size());

  const zq::Bytes d = test::udp_datagram(src, dst, "x");
  EXPECT_FALSE(f.feed(test::fragment(src, dst, wire::PROTO_UDP, 2, d, 65512, 8, false)));
  EXPECT_EQ(f.r.pending(), 0u);
}

// Past the limits the oldest datagram goes first; what waits stays within them.
TEST(Reassembly, LimitsDropTheOldestFirst) {
  const SocketAddress src = addr("10.0.0.2", 5000), dst = addr("10.0.0.1", 53);
  std::vector<std::vector<zq::Bytes>> d;
  for (std::uint32_t id = 0; id < 4; ++id)
    d.push_back(test::udp_fragments(src, dst, payload_of(2000, static_cast<char>(id)), id));

  {  // At most two datagrams: the third's first fragment pushes the first one out.
    Feeder f({30s, 2, 1 << 20});
    f.feed(d[0][0]);
    f.feed(d[1][0]);
    f.feed(d[2][0]);
    EXPECT_EQ(f.r.pending(), 2u);
    EXPECT_FALSE(f.feed(d[0][1]));  // starts anew, pushing out d[1]
    EXPECT_TRUE(f.feed(d[2][1]));
    EXPECT_FALSE(f.feed(d[1][1]));
  }
  {  // Bytes: room for about three fragments of 1480 bytes.
    const std::size_t charge = 1480 + Reassembler::FRAGMENT_OVERHEAD;
    Feeder f({30s, 64, 3 * charge + 100});
    f.feed(d[0][0]);
    f.feed(d[1][0]);
    f.feed(d[2][0]);
    EXPECT_EQ(f.r.pending_bytes(), 3 * charge);
    f.feed(d[3][0]);  // one too many: the oldest (d[0]) goes
    EXPECT_EQ(f.r.pending(), 3u);
    EXPECT_LE(f.r.pending_bytes(), 3 * charge + 100);
    EXPECT_FALSE(f.feed(d[0][1]));  // d[0] starts anew with its last piece: d[1] goes
    EXPECT_TRUE(f.feed(d[2][1]));
    EXPECT_TRUE(f.feed(d[3][1]));
  }
  {  // A flood of overlaps holds no data, and no more than the datagram limit of entries.
    Feeder f({30s, 8, 1 << 20});
    const zq::Bytes x = test::udp_datagram(src, dst, payload_of(100));
    for (std::uint32_t id = 0; id < 100; ++id) {
      f.feed(test::fragment(src, dst, wire::PROTO_UDP, id, x, 0, 64, true));
      f.feed(test::fragment(src, dst, wire::PROTO_UDP, id, x, 8, 64, true));
    }
    EXPECT_EQ(f.r.pending(), 8u);
    EXPECT_EQ(f.r.pending_bytes(), 0u);
  }
}

}  // namespace
}  // namespace rivlet
