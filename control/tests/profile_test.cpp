/*
 * Feeds literal profile texts to parse_profile and short strings to decode_hex. Most parser cases
 * join a few relay lines to the valid key lines built by the helpers, so the outcome depends on
 * the one thing a case changes. Parsed profiles are compared field by field, with the keys turned
 * back into hex; refused ones are compared by error kind and exact text.
 */
#include "control/profile.hpp"

#include <gtest/gtest.h>

#include "proto/tests/test_hex.hpp"

namespace zq::core {
namespace {

using proto::test::to_hex;

// A real encapsulation key behind a made-up X25519 key, as hex.
const std::string& server_pub_hex() {
  // Key generation runs on the first call only; later calls get a reference to the same string. It
  // holds 2432 digits: 64 for the X25519 key, then 2368 for the encapsulation key.
  static const std::string hex = [] {
    proto::mlkem768::Seed d, z;
    d[0] = 42;
    const auto pair = proto::mlkem768::generate_key_pair(d, z);
    Bytes x25519(32);
    // The bytes run from 0xc0 to 0xdf and are all different, so a shifted or reordered key would
    // show in the comparison.
    for (std::size_t i = 0; i < x25519.size(); ++i) x25519[i] = static_cast<std::uint8_t>(0xc0 + i);
    return to_hex(x25519) + to_hex(pair.encaps_key.bytes());
  }();
  return hex;
}

// 64 digits for 32 bytes. The letters among them give the upper-case variant further down
// something to change.
const std::string CLIENT_KEY_HEX =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Both lines end in a line feed, so a test can put further lines before or after them.
std::string keys() {
  return "server_pub=" + server_pub_hex() + "\nclient_key=" + CLIENT_KEY_HEX + "\n";
}

// One text holds every key together with the noise the parser skips: comments, blank lines, an
// unknown key and a line with nothing before '='. The URL and fallback lines are scattered among
// the others to show that their position does not affect the relay order.
TEST(Profile, ParsesEveryKey) {
  const std::string text = std::string() +
                           "# a comment\n"
                           "relay=https://b.example/t  b1:443,,b2:443 ignored\r\n"
                           "   # an indented comment\n"
                           "\n"
                           "  direct =  bank.example  \n"
                           "fallback=10.0.0.1:443\n"
                           "relay=https://c.example/t\n"
                           "url=https://first.example/t\n"
                           "url=https://a.example/t\n"
                           "connect=192.0.2.1:443\n"
                           "connect=192.0.2.2:443\n"
                           "direct=site.example # not a comment\n"
                           "direct_net=10.0.0.0/8\n"
                           "direct_net=192.168.0.0/16\n"
                           "unknown=value\n"
                           "=no key\n"
                           "direct=a=b\n"
                           "\xC2\xA0\xE3\x80\x80"
                           "direct=\twide.example\xE2\x80\x83\n" +
                           "server_pub=" + server_pub_hex() + "\r\n" +
                           "client_key=" + CLIENT_KEY_HEX;  // the last line needs no line ending
  auto profile = parse_profile(text);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // parsed profile.
  ASSERT_TRUE(profile) << profile.error().text();

  // The last url wins and its relay comes first, with the fallback that stood above it in the
  // text. In the first relay line the empty item between the two commas is skipped, and the
  // address list ends at the next space, which drops "ignored".
  const std::vector<Relay> relays = {
      {"https://a.example/t", {"10.0.0.1:443"}},
      {"https://b.example/t", {"b1:443", "b2:443"}},
      {"https://c.example/t", {}},
  };
  EXPECT_EQ(profile->relays, relays);
  // A repeated connect replaces the earlier value, whereas direct and direct_net collect their
  // values in file order.
  EXPECT_EQ(profile->connect, "192.0.2.2:443");
  // A '#' starts a comment only at the beginning of a line, and a line is split at its first '=',
  // so "a=b" survives whole. The last entry shows that Unicode spaces are trimmed around both key
  // and value.
  EXPECT_EQ(profile->direct,
            (std::vector<std::string>{"bank.example", "site.example # not a comment", "a=b",
                                      "wide.example"}));
  EXPECT_EQ(profile->direct_net, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_EQ(to_hex(profile->server_pub.x25519) + to_hex(profile->server_pub.kem.bytes()),
            server_pub_hex());
  EXPECT_EQ(to_hex(profile->client_key.span()), CLIENT_KEY_HEX);
}

TEST(Profile, RelayLinesAndDefaults) {
  // The key lines are appended to every case, so only the relay part differs. The third case
  // separates URL and addresses with U+2000, a space outside ASCII.
  struct Case {
    std::string lines;
    std::vector<Relay> relays;
  } cases[] = {
      {"url=\n", {{"", {}}}},  // an empty url still makes a relay
      {"relay=https://r ,,,\n", {{"https://r", {}}}},
      {"relay=\thttps://r\xE2\x80\x80x:1,y:2\n", {{"https://r", {"x:1", "y:2"}}}},
      {"relay=https://r x:1\nfallback=f:1\n",
       {{"https://r", {"x:1"}}}},  // fallback without url is dropped
      {"url=https://u\nfallback=f:1\nfallback=f:2\n", {{"https://u", {"f:2"}}}},
  };
  for (const Case& c : cases) {
    auto profile = parse_profile(c.lines + keys());
    ASSERT_TRUE(profile) << c.lines << profile.error().text();
    EXPECT_EQ(profile->relays, c.relays) << c.lines;
    EXPECT_FALSE(profile->connect);
    EXPECT_TRUE(profile->direct.empty() && profile->direct_net.empty());
  }
}

// A wrong server_pub has two messages: "server_pub hex" when the digits do not decode, which
// includes an odd count, and "server_pub" when they decode but the length or the key is not
// accepted. A wrong client_key gives "client_key" in each case here.
TEST(Profile, ReportsTheFirstFault) {
  const std::string relay = "relay=https://r\n";
  const std::string pub = "server_pub=" + server_pub_hex() + "\n";
  const std::string client = "client_key=" + CLIENT_KEY_HEX + "\n";
  std::string big_coefficient = server_pub_hex();
  // Offset 64 skips the X25519 part. Coefficients are packed in 12 bits, low byte first, so bytes
  // 01 fd give 0x01 + (0xd << 8) = 3329, the ML-KEM modulus and one more than the largest valid
  // value. Length and digits stay correct, so only the key check can refuse it.
  big_coefficient.replace(64, 4, "01fd");  // first coefficient 0xd01 = 3329
  std::string upper_client = CLIENT_KEY_HEX;
  for (char& c : upper_client) c = static_cast<char>(std::toupper(c));

  struct Case {
    std::string text;
    // Given without the "profile: " prefix, which the comparison below adds.
    const char* message;  // nullptr: parses
  } cases[] = {
      {pub + client, "no relay"},
      {relay, "missing server_pub"},
      {relay + pub, "missing client_key"},
      {relay + client, "missing server_pub"},
      {"relay\n" + relay + pub + client, "line without '='"},
      {relay + "just words\n", "line without '='"},
      {"relay=  \n" + pub + client, "relay without url"},
      // Line faults come before the final checks, and the first line in file order wins.
      {"client_key=12\nrelay\n", "client_key"},
      {relay + "server_pub=" + server_pub_hex().substr(2) + "\n" + client,
       "server_pub"},                                                              // 2430 digits
      {relay + "server_pub=" + server_pub_hex() + "ab\n" + client, "server_pub"},  // 2434 digits
      {relay + "server_pub=" + server_pub_hex().substr(1) + "\n" + client,
       "server_pub hex"},  // 2431 digits
      {relay + "server_pub=" + server_pub_hex().substr(2) + "zz\n" + client, "server_pub hex"},
      {relay + "server_pub=" + big_coefficient + "\n" + client, "server_pub"},
      {relay + "server_pub=x\n" + pub + client,
       "server_pub hex"},  // a bad first line fails at once
      {relay + pub + pub + client, nullptr},
      {relay + pub + "client_key=" + upper_client + "\n", nullptr},
      {relay + pub + "client_key=" + CLIENT_KEY_HEX.substr(2) + "\n", "client_key"},  // 62 digits
      {relay + pub + "client_key=" + CLIENT_KEY_HEX + "0\n", "client_key"},
      {relay + pub + "client_key=+" + CLIENT_KEY_HEX.substr(1) + "\n", "client_key"},
      {relay + pub + "client_key=" + CLIENT_KEY_HEX + "\nclient_key=\n", "client_key"},
  };
  for (const Case& c : cases) {
    auto profile = parse_profile(c.text);
    if (c.message == nullptr) {
      EXPECT_TRUE(profile) << c.text.substr(0, 80) << ": " << profile.error().text();
      continue;
    }
    // Leaves the test at once on an unexpected success, because the next lines read the error.
    ASSERT_FALSE(profile) << c.message;
    EXPECT_EQ(profile.error().kind(), ErrorKind::InvalidInput);
    // The text is cut to 80 characters in the failure message, since a full key line has more than
    // 2400.
    EXPECT_EQ(profile.error().text(), std::string("profile: ") + c.message) << c.text.substr(0, 80);
  }
  EXPECT_EQ(profile_error("x"), Error(ErrorKind::InvalidInput, "profile: x"));
}

// Both halves of the second key differ from the one in keys(), so the test would also notice if
// only one half were replaced.
TEST(Profile, LastServerPubWins) {
  proto::mlkem768::Seed d, z;
  d[0] = 7;
  const auto pair = proto::mlkem768::generate_key_pair(d, z);
  const std::string second = std::string(64, 'a') + to_hex(pair.encaps_key.bytes());
  auto profile = parse_profile("relay=r\n" + keys() + "server_pub=" + second + "\n");
  ASSERT_TRUE(profile);
  EXPECT_EQ(to_hex(profile->server_pub.x25519) + to_hex(profile->server_pub.kem.bytes()), second);
}

// Empty text decodes to zero bytes, which is different from a refusal. Apart from "abc", the
// refused strings have an even length, so it is their characters that fail, including a sign, an
// "0x" prefix and a leading space that number parsers often accept.
TEST(DecodeHex, AcceptsOnlyPairsOfHexDigits) {
  struct Case {
    std::string text;
    std::optional<std::string> hex;
  } cases[] = {
      {"", ""},
      {"0aFf", "0aff"},
      {"abc", std::nullopt},
      {"+a", std::nullopt},
      {"g0", std::nullopt},
      {"0x", std::nullopt},
      {" 0", std::nullopt},
      {"\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    auto bytes = decode_hex(c.text);
    EXPECT_EQ(bytes.has_value(), c.hex.has_value()) << c.text;
    // A mismatch above does not stop the test, so both sides are checked before they are
    // dereferenced.
    if (bytes && c.hex) EXPECT_EQ(to_hex(*bytes), *c.hex);
  }
}

}  // namespace
}  // namespace zq::core
