/*
 * Runs the client and relay ends of the handshake against each other in one process. The client
 * encapsulates to the relay's KEM key and sends the ciphertext and its clock inside the first
 * Noise message; the relay recovers the client's key and time from it and writes a reply. The
 * reply depends on a PSK derived from the KEM secret, so reading it shows that both ends agree on
 * that secret too. Other tests cover wrong keys, the clock encoding and malformed messages.
 */
#include "proto/handshake.hpp"

#include <gtest/gtest.h>

#include "proto/tests/test_hex.hpp"

namespace zq::proto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// One matching set: `server` holds the public halves of the private keys in `relay`, and is what
// the client is given of them.
struct Keys {
  ClientKey client;
  ServerKeys server;
  RelayKeys relay;
};

// Sets the first byte of each secret to a value of its own. Seed 1 uses 1 to 4 and seed 9 uses 9
// to 12, so two seeds must differ by at least 4 to share none of them.
Keys make_keys(std::uint8_t seed) {
  mlkem768::Seed d, z;
  d[0] = seed;
  z[0] = static_cast<std::uint8_t>(seed + 1);
  mlkem768::KeyPair kem = mlkem768::generate_key_pair(d, z);
  noise::PrivateKey relay_static;
  relay_static[0] = static_cast<std::uint8_t>(seed + 2);
  ClientKey client;
  client[0] = static_cast<std::uint8_t>(seed + 3);
  return Keys{client, ServerKeys{noise::x25519_public(relay_static), kem.encaps_key},
              RelayKeys{relay_static, kem.decaps_key}};
}

const Clock::time_point NOW = Clock::time_point(1'700'000'000s);

TEST(Handshake, FullExchangeReachesTransportMode) {
  const Keys keys = make_keys(1);
  auto handshake = initiate_handshake(keys.client, keys.server);
  ASSERT_TRUE(handshake);
  auto message1 = write_first_message(*handshake, NOW);
  ASSERT_TRUE(message1);
  EXPECT_EQ(message1->size(), FIRST_MESSAGE_SIZE);

  auto responder = HandshakeResponder::read_first_message(keys.relay, *message1);
  ASSERT_TRUE(responder);
  // The relay was not told who is calling; the client's public key comes out of message 1.
  EXPECT_EQ(responder->client_key(), noise::x25519_public(keys.client));
  EXPECT_EQ(responder->timestamp(), 1'700'000'000u);

  // A non-empty reply payload is accepted and ignored.
  auto message2 = responder->write_reply(as_bytes("relay says hi"));
  ASSERT_TRUE(message2);
  EXPECT_EQ(message2->size(), noise::MESSAGE2_OVERHEAD + 13);
  ASSERT_TRUE(handshake->state.read_message(*message2));

  // Both states are moved from here, so the handshake objects must not be used afterwards.
  auto client = std::move(handshake->state).into_transport();
  auto relay = std::move(*responder).into_transport();
  ASSERT_TRUE(client && relay);
  EXPECT_EQ(as_text(*relay->decrypt(*client->encrypt(as_bytes("up")))), "up");
  EXPECT_EQ(as_text(*client->decrypt(*relay->encrypt(as_bytes("down")))), "down");
}

TEST(Handshake, ReplyUnderAnotherPskFailsToDecrypt) {
  const Keys keys = make_keys(1);
  const Keys other = make_keys(9);
  auto handshake = initiate_handshake(keys.client, keys.server);
  auto message1 = write_first_message(*handshake, NOW);
  // The relay's X25519 key is right, but its KEM key is not the one the client encapsulated to:
  // decapsulation gives the implicit-rejection secret and so another PSK.
  const RelayKeys wrong_kem{keys.relay.x25519, other.relay.kem};
  auto responder = HandshakeResponder::read_first_message(wrong_kem, *message1);
  // Message 1 is still accepted, because the PSK enters the Noise exchange only with message 2.
  // The mismatch therefore first shows at the client, when it reads the reply.
  ASSERT_TRUE(responder);
  auto message2 = responder->write_reply();
  ASSERT_TRUE(message2);
  auto read = handshake->state.read_message(*message2);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), HandshakeError::Kind::Noise);
  EXPECT_EQ(read.error().text(), "noise: decrypt error");
  EXPECT_FALSE(std::move(handshake->state).into_transport());
}

TEST(Handshake, EveryHandshakeIsFresh) {
  const Keys keys = make_keys(1);
  auto a = initiate_handshake(keys.client, keys.server);
  auto b = initiate_handshake(keys.client, keys.server);
  // Keys and clock are the same in both runs, so a difference has to come from fresh randomness.
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_NE(*write_first_message(*a, NOW), *write_first_message(*b, NOW));
}

TEST(Handshake, FirstPayloadCarriesTheClockBigEndian) {
  mlkem768::Ciphertext ciphertext;
  ciphertext.fill(0xab);
  // The clock is sent as whole seconds in eight bytes. The first case needs more than 32 bits, 999
  // ms is dropped (1700000000 is 0x6553f100), and times before 1970 become zero instead of
  // wrapping to a huge number.
  struct Case {
    Clock::time_point now;
    const char* tail;
  } cases[] = {
      {Clock::time_point(0x0102030405s), "0000000102030405"},
      {Clock::time_point(1'700'000'000s + 999ms), "000000006553f100"},
      {Clock::time_point(0s), "0000000000000000"},
      {Clock::time_point(-1s), "0000000000000000"},
      {Clock::time_point(-100'000h), "0000000000000000"},
  };
  for (const Case& c : cases) {
    const FirstPayload payload = first_payload(ciphertext, c.now);
    EXPECT_TRUE(std::equal(ciphertext.begin(), ciphertext.end(), payload.begin()));
    EXPECT_EQ(test::to_hex(ByteView(payload).last(8)), c.tail);
  }

  // A clock before 1970 does not stop the handshake.
  const Keys keys = make_keys(4);
  auto handshake = initiate_handshake(keys.client, keys.server);
  auto message1 = write_first_message(*handshake, Clock::time_point(-5s));
  ASSERT_TRUE(message1);
  auto responder = HandshakeResponder::read_first_message(keys.relay, *message1);
  ASSERT_TRUE(responder);
  EXPECT_EQ(responder->timestamp(), 0u);
  ASSERT_TRUE(handshake->state.read_message(*responder->write_reply()));
}

TEST(Handshake, PskIsHkdfSha256OfTheSharedSecret) {
  mlkem768::SharedSecret secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  // Computed independently: HMAC-SHA256(HMAC-SHA256(zeros, K), "zq v1 mlkem768 psk" || 0x01).
  EXPECT_EQ(test::to_hex(derive_psk(secret).span()),
            "a02ee0314ec9be1e5830ceea746f669fdcf8dca621c7286c6b562819f4dec4c1");
}

TEST(HandshakeResponder, RefusesMalformedFirstMessages) {
  const Keys keys = make_keys(1);
  // A well-formed Noise message whose payload is not a ciphertext and a clock.
  auto state = noise::HandshakeState::initiator(noise::IKPSK2_PROTOCOL, HANDSHAKE_PROLOGUE,
                                                keys.client, keys.server.x25519);
  // The payload is one byte short but properly encrypted, so the Noise layer accepts it and the
  // refusal comes after decryption; hence the different error text.
  auto short_payload = state->write_message(Bytes(FIRST_PAYLOAD_SIZE - 1));
  auto refused = HandshakeResponder::read_first_message(keys.relay, *short_payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "malformed handshake message");

  auto handshake = initiate_handshake(keys.client, keys.server);
  Bytes message1 = *write_first_message(*handshake, NOW);
  // Empty, one byte short, and the right length with wrong contents: these stop in the Noise
  // layer, before a payload can be looked at.
  const Bytes cases[] = {
      {},
      Bytes(message1.begin(), message1.end() - 1),
      Bytes(FIRST_MESSAGE_SIZE, 0x5a),
  };
  for (const Bytes& message : cases) {
    auto result = HandshakeResponder::read_first_message(keys.relay, message);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HandshakeError::Kind::Noise);
  }
  // A message for another relay's static key does not decrypt.
  const Keys other = make_keys(7);
  // Only the X25519 key is foreign; the KEM key is left right so that it cannot be the cause.
  auto foreign = HandshakeResponder::read_first_message(
      RelayKeys{other.relay.x25519, keys.relay.kem}, message1);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "noise: decrypt error");
}

}  // namespace
}  // namespace zq::proto
