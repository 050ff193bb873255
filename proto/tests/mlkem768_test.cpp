/*
 * Checks key generation, encapsulation and decapsulation against a file of known answers, then
 * with fresh keys, and checks that damaged encoded keys are refused. Loading turns the file into
 * one name-to-bytes map per vector, and the seeds stored there make each operation repeatable. The
 * key-decoding tests take a good key from the same file and spoil it, so they need the file as
 * well.
 */
#include "proto/mlkem768.hpp"

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/tests/test_hex.hpp"

namespace zq::proto::mlkem768 {
namespace {

using test::from_hex;
using test::to_hex;

// Vectors computed by an independent implementation (tools/kat/mlkem768.mjs).
std::vector<std::map<std::string, Bytes>> load_vectors() {
  // A file that cannot be opened gives an empty list, which the size check in MatchesKnownAnswers
  // reports and `at()` in the decoding tests turns into an exception.
  std::ifstream in(std::string(ORLUNE_SOURCE_DIR) + "/proto/tests/data/mlkem768_kat.txt");
  std::vector<std::map<std::string, Bytes>> vectors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    // A `count` line opens a new vector and its number is ignored. It must come before the first
    // value, because `back()` needs an element.
    if (key == "count") {
      vectors.emplace_back();
      continue;
    }
    vectors.back()[key] = from_hex(line.substr(eq + 3));
  }
  return vectors;
}

// Takes the first N bytes; `bytes` must hold at least that many.
template <std::size_t N>
Secret<N> secret(const Bytes& bytes) {
  return Secret<N>(std::span<const std::uint8_t>(bytes).first<N>());
}

TEST(MlKem768, MatchesKnownAnswers) {
  const auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 8u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(to_hex(v.at("d")));
    const KeyPair pair = generate_key_pair(secret<32>(v.at("d")), secret<32>(v.at("z")));
    EXPECT_EQ(to_hex(pair.encaps_key.bytes()), to_hex(v.at("ek")));
    EXPECT_EQ(to_hex(ByteView(pair.decaps_key.bytes().span())), to_hex(v.at("dk")));

    // Encapsulation with the key as a peer sends it, and decapsulation with the key as loaded.
    const auto ek = EncapsKey::decode(v.at("ek"));
    ASSERT_TRUE(ek);
    const Encapsulation enc = encapsulate(*ek, secret<32>(v.at("m")));
    EXPECT_EQ(to_hex(enc.ciphertext), to_hex(v.at("ct")));
    EXPECT_EQ(to_hex(ByteView(enc.shared_secret.span())), to_hex(v.at("ss")));

    const auto dk = DecapsKey::decode(v.at("dk"));
    ASSERT_TRUE(dk);
    const auto ct = std::span<const std::uint8_t>(v.at("ct")).first<CIPHERTEXT_SIZE>();
    EXPECT_EQ(to_hex(ByteView(decapsulate(*dk, ct).span())), to_hex(v.at("ss")));
    EXPECT_EQ(to_hex(ByteView(decapsulate(pair.decaps_key, ct).span())), to_hex(v.at("ss")));

    const auto tampered =
        std::span<const std::uint8_t>(v.at("ct_tampered")).first<CIPHERTEXT_SIZE>();
    // A changed ciphertext is not reported as an error: decapsulation returns a different secret,
    // which must match the expected rejection value.
    EXPECT_EQ(to_hex(ByteView(decapsulate(*dk, tampered).span())), to_hex(v.at("ss_rejected")));
  }
}

TEST(MlKem768, FreshKeysRoundTrip) {
  for (int i = 0; i < 4; ++i) {
    auto pair = generate_key_pair();
    ASSERT_TRUE(pair);
    Seed m;
    m[0] = static_cast<std::uint8_t>(i);
    const Encapsulation enc = encapsulate(pair->encaps_key, m);
    EXPECT_TRUE(decapsulate(pair->decaps_key, enc.ciphertext) == enc.shared_secret);
  }
}

// Sets coefficient `index` of the first polynomial of an encoded key.
void set_coefficient(Bytes& key, int index, std::uint16_t value) {
  // Two 12-bit coefficients share three bytes, and the neighbour's half of the middle byte is
  // kept. Writing 3329 (0xd01) at index 1 puts 1 in the high half of b[1] and 0xd0 in b[2].
  // `value` must be below 4096.
  std::uint8_t* b = &key[3 * (index / 2)];
  if (index % 2 == 0) {
    b[0] = static_cast<std::uint8_t>(value);
    b[1] = static_cast<std::uint8_t>((b[1] & 0xf0) | (value >> 8));
  } else {
    b[1] = static_cast<std::uint8_t>((b[1] & 0x0f) | (value & 0x0f) << 4);
    b[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

TEST(MlKem768, EncapsKeyDecodingChecksLengthAndModulus) {
  const Bytes good = load_vectors().at(2).at("ek");
  ASSERT_TRUE(EncapsKey::decode(good));
  EXPECT_FALSE(EncapsKey::decode(ByteView(good).first(ENCAPS_KEY_SIZE - 1)));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(EncapsKey::decode(longer));
  EXPECT_FALSE(EncapsKey::decode({}));

  // The modulus is 3329, so 3328 is the largest valid value. Even and odd indexes cover both
  // packings, and 255 is the end of the first polynomial.
  struct Case {
    int index;
    std::uint16_t value;
    bool valid;
  } cases[] = {
      {0, 3328, true}, {0, 3329, false}, {1, 3329, false}, {255, 4095, false}, {100, 0, true}};
  for (const Case& c : cases) {
    Bytes key = good;
    set_coefficient(key, c.index, c.value);
    EXPECT_EQ(EncapsKey::decode(key).has_value(), c.valid) << c.index << "=" << c.value;
  }
  // The last polynomial too: its final coefficient sits right before rho.
  Bytes key = good;
  key[383 * 3 + 2] = 0xff;  // top 8 bits of coefficient 767: at least 4080
  EXPECT_FALSE(EncapsKey::decode(key));
}

TEST(MlKem768, DecapsKeyDecodingChecksTheEmbeddedHash) {
  Bytes dk = load_vectors().at(3).at("dk");
  ASSERT_TRUE(DecapsKey::decode(dk));
  // The length stays right, so only the hash comparison can refuse this key.
  dk[384 * K + ENCAPS_KEY_SIZE] ^= 1;  // first byte of H(ek)
  EXPECT_FALSE(DecapsKey::decode(dk));
  EXPECT_FALSE(DecapsKey::decode(ByteView(dk).first(DECAPS_KEY_SIZE - 1)));
}

}  // namespace
}  // namespace zq::proto::mlkem768
