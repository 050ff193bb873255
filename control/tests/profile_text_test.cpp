/*
 * Checks the text that profile_text and direct_lines write, first literally and then by passing it
 * to core::parse_profile. The second step ties writer and parser together: a change to the line
 * format on one side alone makes the round trip fail.
 */
#include "control/profile_text.hpp"

#include <gtest/gtest.h>

#include "control/profile.hpp"
#include "proto/tests/test_hex.hpp"

namespace zq::win {
namespace {

// The encapsulation key has to be a generated one because the parser checks it; the X25519 half
// can be 32 bytes of 0xbb.
std::string server_pub_hex() {
  proto::mlkem768::Seed d, z;
  const auto pair = proto::mlkem768::generate_key_pair(d, z);
  return std::string(64, 'b') + proto::test::to_hex(pair.encaps_key.bytes());
}

const std::string CLIENT_KEY = std::string(64, '7');

// The writer does not check the keys, so short placeholders will do. Repeated sites are written
// twice, and a relay without fallbacks gets no trailing space.
TEST(ProfileText, WritesTheLinesInOrder) {
  const std::vector<ProfileRelay> relays = {{"https://a.example/t", {"a1:443", "a2:443"}},
                                            {"https://b.example/t", {}}};
  const std::vector<std::string> sites = {"own.example", "own.example", "bank.example"};
  EXPECT_EQ(profile_text(relays, "PUB", "KEY") + direct_lines(sites),
            "relay=https://a.example/t a1:443,a2:443\n"
            "relay=https://b.example/t\n"
            "server_pub=PUB\n"
            "client_key=KEY\n"
            "direct=own.example\n"
            "direct=own.example\n"
            "direct=bank.example\n");
  EXPECT_EQ(profile_text({}, "P", "K"), "server_pub=P\nclient_key=K\n");
}

// The bracketed IPv6 address shows that colons inside a fallback survive, as the list is split at
// commas.
TEST(ProfileText, ParsesBackToTheSameProfile) {
  const std::vector<ProfileRelay> relays = {
      {"https://a.example/t", {"a1:443", "a2:443"}},
      {"https://b.example/t", {}},
      {"https://c.example/t", {"[2001:db8::1]:443"}},
  };
  const std::vector<std::string> sites = {"own.example", "bank.example", "own.example"};
  const std::string pub = server_pub_hex();
  auto profile = core::parse_profile(profile_text(relays, pub, CLIENT_KEY) + direct_lines(sites));
  ASSERT_TRUE(profile) << profile.error().text();

  // Stops here on a different count, so the loop cannot index past the parsed relays.
  ASSERT_EQ(profile->relays.size(), relays.size());
  for (std::size_t i = 0; i < relays.size(); ++i) {
    EXPECT_EQ(profile->relays[i].url, relays[i].url);
    EXPECT_EQ(profile->relays[i].fallback, relays[i].fallback);
  }
  EXPECT_EQ(profile->direct, sites);
  EXPECT_TRUE(profile->direct_net.empty());
  EXPECT_FALSE(profile->connect);
  EXPECT_EQ(proto::test::to_hex(profile->server_pub.x25519) +
                proto::test::to_hex(profile->server_pub.kem.bytes()),
            pub);
  EXPECT_EQ(proto::test::to_hex(profile->client_key.span()), CLIENT_KEY);
}

// The writer accepts an empty relay list, so the refusal comes from the parser. The keys are
// valid, which leaves the absent relay as the only fault.
TEST(ProfileText, AConfigurationWithoutRelaysIsRefusedByTheService) {
  auto profile = core::parse_profile(profile_text({}, server_pub_hex(), CLIENT_KEY));
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().text(), "profile: no relay");
}

}  // namespace
}  // namespace zq::win
