/*
 * Seals payloads at one transport end and opens them at the other, whole or in runs, checking that
 * both ways give the same plaintext and move the receiving nonce alike. A helper cuts the runs and
 * joins their output, alternating between decrypting over the ciphertext and into a separate
 * buffer. Messages are opened in the order they were sealed, because the two ends count nonces
 * separately. Refused input must leave the receiver able to open the genuine message afterwards.
 */
#include "proto/noise_transport.hpp"

#include <gtest/gtest.h>

namespace zq::proto::noise {
namespace {

CipherKey key_of(std::uint8_t fill) {
  CipherKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + 3 * i);
  return key;
}

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

struct Ends {
  // Both ends hold the same two keys in opposite order, so one end's sending key is the other's
  // receiving key.
  TransportState sender{CipherState(key_of(1)), CipherState(key_of(2)), Hash{}};
  TransportState receiver{CipherState(key_of(2)), CipherState(key_of(1)), Hash{}};
};

// Decrypts a message in runs of the given lengths (the rest as a last run), odd runs in place and
// even ones into a buffer of their own, and puts the plaintext together.
Bytes read_in_runs(TransportState& receiver, Bytes message, std::vector<std::size_t> cuts) {
  auto runs = receiver.read_message_in_runs(message);
  EXPECT_TRUE(runs);
  if (!runs) return {};
  Bytes plain;
  std::size_t at = 0;
  // Cuts are ascending end offsets; a smaller one after a larger would make the unsigned length
  // below wrap. The appended size closes the last run: 100 bytes cut at 7, 64 and 65 give runs of
  // 7, 57, 1 and 35.
  cuts.push_back(runs->plaintext_size());
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::size_t length = std::min(cuts[i], runs->plaintext_size()) - at;
    if (i % 2 == 0) {
      runs->next(length, message.data() + at);
      plain.insert(plain.end(), message.begin() + at, message.begin() + at + length);
    } else {
      Bytes own(length);
      runs->next(length, own.data());
      plain.insert(plain.end(), own.begin(), own.end());
    }
    at += length;
  }
  EXPECT_EQ(runs->decrypted(), runs->plaintext_size());
  return plain;
}

TEST(NoiseTransport, RunsGiveThePlaintextOfAWholeReadWhereverTheyAreCut) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> cuts;  // plaintext offsets where a run ends
  };
  // The 32812-byte case gives runs of 7, 16384, 7, 16384 and 30, so its long runs start at offsets
  // that are not multiples of 16.
  const Case cases[] = {
      {0, {}},
      {1, {0}},
      {7, {7}},
      {100, {7, 64, 65}},
      {16391 + 16391 + 30, {7, 16391, 16398, 32782}},
      {MAX_TRANSPORT_PAYLOAD, {1, 2, 3, 60000}},
  };
  Ends ends;
  for (const Case& c : cases) {
    const Bytes payload = pattern(c.size);
    // Each runs-read is followed by a whole read, so the two must keep the nonces in step.
    auto first = ends.sender.encrypt(payload);
    auto second = ends.sender.encrypt(payload);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(read_in_runs(ends.receiver, *first, c.cuts), payload) << c.size;
    auto whole = ends.receiver.decrypt(*second);
    ASSERT_TRUE(whole) << c.size;
    EXPECT_EQ(*whole, payload);
  }
  EXPECT_EQ(ends.receiver.receiving_nonce(), 2 * std::size(cases));
}

TEST(NoiseTransport, RunsOfAForgedOrShortMessageAreRefusedAndTheNonceStays) {
  Ends ends;
  auto genuine = ends.sender.encrypt(pattern(300));
  ASSERT_TRUE(genuine);
  // First and last ciphertext byte, then first and last tag byte.
  for (std::size_t flip :
       {std::size_t{0}, std::size_t{299}, std::size_t{300}, genuine->size() - 1}) {
    Bytes forged = *genuine;
    forged[flip] ^= 0x01;
    auto runs = ends.receiver.read_message_in_runs(forged);
    ASSERT_FALSE(runs) << flip;
    EXPECT_EQ(runs.error(), HandshakeError::noise(NoiseError::Decrypt));
  }
  // One byte too few to hold even a tag, hence Input and not Decrypt.
  auto shorter = ends.receiver.read_message_in_runs(ByteView(*genuine).first(TAG_LEN - 1));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), HandshakeError::noise(NoiseError::Input));
  EXPECT_EQ(ends.receiver.receiving_nonce(), 0u);
  // Opens only because the refusals above did not use up nonce 0.
  EXPECT_EQ(read_in_runs(ends.receiver, *genuine, {150}), pattern(300));
}

TEST(NoiseCipherState, RunsAuthenticateTheAssociatedData) {
  const Bytes ad = pattern(21);  // not a multiple of 16: its padding counts
  CipherState sender(key_of(5));
  CipherState receiver(key_of(5));
  const Bytes payload = pattern(70);
  Bytes message(payload.size() + TAG_LEN);
  ASSERT_TRUE(sender.encrypt_with_ad(ad, payload, message));

  Bytes other_ad = ad;
  // Index 20 lies in the partial second block, the one that gets padded.
  other_ad.back() ^= 0x80;
  EXPECT_FALSE(receiver.decrypt_with_ad_in_runs(other_ad, message));
  auto opening = receiver.decrypt_with_ad_in_runs(ad, message);
  ASSERT_TRUE(opening);
  opening->decrypt(ByteView(message).first(payload.size()), message.data());
  EXPECT_EQ(Bytes(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(payload.size())),
            payload);
  EXPECT_EQ(receiver.nonce(), 1u);
  EXPECT_FALSE(CipherState().decrypt_with_ad_in_runs({}, message));  // no key yet
}

}  // namespace
}  // namespace zq::proto::noise
