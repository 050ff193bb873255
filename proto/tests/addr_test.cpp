/*
 * Tests the wire and text forms of proxy targets: kind, address type, address and big-endian port.
 * Fixtures are checked in both directions, malformed inputs must decode to nothing, and targets
 * built from socket addresses are compared with their expected value, bytes or text. The hex
 * literals are split by field so that each case shows which part it exercises.
 */
#include "proto/addr.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proto/encoding.hpp"
#include "proto/tests/test_hex.hpp"

namespace zq::proto {
namespace {

namespace ip = boost::asio::ip;

// A bad literal fails the test here and yields empty bytes. Without that check, a typo in a
// malformed-input case would go unnoticed, since empty input is also refused.
Bytes hex(std::string_view text) {
  auto b = hex_decode(text);
  EXPECT_TRUE(b) << text;
  return b.value_or(Bytes{});
}

using test::concat;

TEST(Target, FixturesEncodeAndDecodeBothWays) {
  struct Case {
    Target target;
    std::string_view wire;
    std::string_view text;
  };
  // The domain cases carry a length byte that counts bytes, not characters: example.com gives 0b
  // (11), and the three-character name with two accented letters gives 05. Ports 0 and 65535 cover
  // both ends of the range, and 443 appears as 01bb.
  const Case cases[] = {
      // kind, address type, address, port
      {{TargetKind::Tcp, {TargetAddr::Ipv4{{1, 2, 3, 4}}}, 443},
       "00"
       "01"
       "01020304"
       "01bb",
       "1.2.3.4:443"},
      {{TargetKind::Udp,
        {TargetAddr::Ipv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
        53},
       "01"
       "04"
       "20010db8000000000000000000000001"
       "0035",
       "[2001:db8::1]:53"},
      {{TargetKind::Tcp, {TargetAddr::Domain{"example.com"}}, 80},
       "00"
       "03"
       "0b"
       "6578616d706c652e636f6d"
       "0050",
       "example.com:80"},
      {{TargetKind::Udp, {TargetAddr::Domain{"\xc3\xa9t\xc3\xa9"}}, 65535},
       "01"
       "03"
       "05"
       "c3a974c3a9"
       "ffff",
       "\xc3\xa9t\xc3\xa9:65535"},
      {{TargetKind::Tcp, {TargetAddr::Ipv4{{0, 0, 0, 0}}}, 0},
       "00"
       "01"
       "00000000"
       "0000",
       "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    const Bytes wire = hex(c.wire);
    EXPECT_EQ(encode_target(c.target), wire) << c.wire;
    // decode_target returns an optional, so a refused fixture compares unequal and fails here
    // without being dereferenced.
    EXPECT_EQ(decode_target(wire), c.target) << c.wire;
    EXPECT_EQ(to_string(c.target), c.text);
  }
}

// Apart from the inputs that are simply too short, each case breaks one rule of an otherwise
// well-formed target, so that a refusal points to that rule.
TEST(Target, MalformedTargetsAreInvalid) {
  const Bytes v4 =
      hex("00"
          "01"
          "01020304"
          "01bb");
  // 20 bytes in all: kind, type, 16 of address and 2 of port. Dropping the last 2 removes just the
  // port; dropping 3 also cuts into the address.
  const Bytes v6 =
      hex("00"
          "04"
          "20010db8000000000000000000000001"
          "01bb");
  const Bytes domain =
      hex("00"
          "03"
          "03"
          "616263"
          "01bb");
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Types 1, 3 and 4 are the valid ones, so 0, 2 and 5 probe around them. In the case with length
  // 4, the name would swallow the first port byte (616263 01) and leave only bb for the port. The
  // trailing-byte cases require the input to be consumed exactly. For UTF-8, ff can never occur,
  // and c0af is a two-byte spelling of a slash, which has a one-byte form.
  const Case cases[] = {
      {"empty", {}},
      {"kind only", {0x00}},
      {"kind 2", hex("02"
                     "01"
                     "01020304"
                     "01bb")},
      {"kind 255", hex("ff"
                       "01"
                       "01020304"
                       "01bb")},
      {"address type 0", hex("00"
                             "00"
                             "01020304"
                             "01bb")},
      {"address type 2", hex("00"
                             "02"
                             "01020304"
                             "01bb")},
      {"address type 5", hex("00"
                             "05"
                             "01020304"
                             "01bb")},
      {"ipv4 without port", hex("00"
                                "01"
                                "01020304")},
      {"ipv4 short address", hex("00"
                                 "01"
                                 "0102")},
      {"ipv4 one port byte", hex("00"
                                 "01"
                                 "01020304"
                                 "01")},
      {"ipv4 trailing byte", concat({v4, {0x00}})},
      {"ipv6 short", Bytes(v6.begin(), v6.end() - 3)},
      {"ipv6 without port", Bytes(v6.begin(), v6.end() - 2)},
      {"ipv6 trailing byte", concat({v6, {0x00}})},
      {"domain without length", hex("00"
                                    "03")},
      {"domain length 0", hex("00"
                              "03"
                              "00"
                              "01bb")},
      {"domain longer than the rest", hex("00"
                                          "03"
                                          "04"
                                          "616263"
                                          "01bb")},
      {"domain without port", hex("00"
                                  "03"
                                  "03"
                                  "616263")},
      {"domain one port byte", hex("00"
                                   "03"
                                   "03"
                                   "616263"
                                   "01")},
      {"domain trailing byte", concat({domain, {0x00}})},
      {"domain not UTF-8", hex("00"
                               "03"
                               "03"
                               "61ff63"
                               "01bb")},
      {"domain overlong UTF-8", hex("00"
                                    "03"
                                    "02"
                                    "c0af"
                                    "01bb")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_target(c.bytes), std::nullopt) << c.name;
  }
}

TEST(Target, LongDomainIsCutTo255Bytes) {
  std::string name;
  // The repeating alphabet makes a shifted or wrongly cut name visible, and being ASCII it can be
  // cut at any byte without splitting a character.
  for (int i = 0; i < 300; ++i) name += static_cast<char>('a' + i % 26);
  const Bytes wire = encode_target({TargetKind::Tcp, {TargetAddr::Domain{name}}, 443});
  // The 5 bytes around the name are kind, type, length and two of port. A wrong size stops the
  // test, because the lines below index into the buffer.
  ASSERT_EQ(wire.size(), 5u + 255u);
  EXPECT_EQ(wire[2], 255);
  EXPECT_EQ(as_text(ByteView(wire).subspan(3, 255)), name.substr(0, 255));
  // The cut name still forms a valid target with its port intact, but it no longer equals the
  // 300-byte original.
  EXPECT_EQ(decode_target(wire),
            (Target{TargetKind::Tcp, {TargetAddr::Domain{name.substr(0, 255)}}, 443}));
}

TEST(Target, FromSocketAddresses) {
  // The endpoint supplies address and port, while the kind comes from the separate argument.
  const auto tcp4 = target_from_socket_addr(ip::tcp::endpoint(ip::make_address("10.0.0.7"), 8080),
                                            TargetKind::Tcp);
  EXPECT_EQ(tcp4, (Target{TargetKind::Tcp, {TargetAddr::Ipv4{{10, 0, 0, 7}}}, 8080}));

  const auto udp6 =
      target_from_socket_addr(ip::udp::endpoint(ip::make_address("::1"), 53), TargetKind::Udp);
  // The short text form ::1 must expand to all 16 bytes on the wire.
  EXPECT_EQ(encode_target(udp6), hex("01"
                                     "04"
                                     "00000000000000000000000000000001"
                                     "0035"));

  // A v4-mapped IPv6 address stays an IPv6 target; the scope id has no place on the wire.
  const auto mapped =
      target_from_socket_addr(ip::make_address("::ffff:1.2.3.4"), 1, TargetKind::Tcp);
  // The brackets show that the address was not reduced to plain 1.2.3.4.
  EXPECT_EQ(to_string(mapped), "[::ffff:1.2.3.4]:1");
  const auto scoped = target_from_socket_addr(ip::make_address("fe80::1%1"), 2, TargetKind::Udp);
  // The round trip gives back an equal target only if the scope was already dropped when the
  // target was built, since decoding could not restore it.
  EXPECT_EQ(decode_target(encode_target(scoped)), scoped);
}

}  // namespace
}  // namespace zq::proto
