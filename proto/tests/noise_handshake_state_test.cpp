/*
 * Tests the Noise handshake state and the transport that follows it, first against a Python
 * reference and then with both ends in one process. A full exchange keeps one order: the initiator
 * writes message 1, the responder reads it, is given the PSK and writes message 2, the initiator
 * reads that, and both are turned into transports. The failure tests break this order, the keys or
 * the bytes, and check which error comes back. The comparison with the reference also fixes the
 * ephemeral keys.
 */
#include "proto/noise_handshake_state.hpp"

#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "proto/tests/test_hex.hpp"

namespace zq::proto::noise {
namespace {

using test::from_hex;
using test::to_hex;

const Bytes PROLOGUE = {'Z', 'Q', '/', 1};

// Byte i is `fill + i`, so key_of(1) is 01, 02, 03 and so on. X25519 accepts any 32 bytes as a
// private key, so no value needs checking.
PrivateKey key_of(std::uint8_t fill) {
  PrivateKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

Psk psk_of(std::uint8_t fill) {
  Psk psk;
  for (std::size_t i = 0; i < psk.size(); ++i) psk[i] = fill;
  return psk;
}

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

// The responder is built without a PSK, so a test must call set_psk on it after message 1 is read
// and before message 2 is written. The results are dereferenced unchecked, which relies on these
// fixed arguments being valid.
Pair make_pair(const Psk& initiator_psk) {
  auto initiator = HandshakeState::initiator(IKPSK2_PROTOCOL, PROLOGUE, key_of(1),
                                             x25519_public(key_of(2)), initiator_psk);
  auto responder = HandshakeState::responder(IKPSK2_PROTOCOL, PROLOGUE, key_of(2));
  return Pair{std::move(*initiator), std::move(*responder)};
}

// ---- cross-check against an independent implementation ----

std::string python_with_dissononce() {
  // The import itself is the probe: the exit status is zero only if the interpreter runs and finds
  // the module. The first match wins, and an empty result tells the caller to skip.
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    const std::string probe = std::string(candidate) + " -c 'import dissononce' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return candidate;
  }
  return {};
}

std::map<std::string, std::string> run_reference(const std::string& python,
                                                 const std::vector<std::string>& args) {
  std::string command = python + " " + ORLUNE_SOURCE_DIR + "/proto/tests/noise_reference.py";
  // The quotes keep an empty payload as an argument of its own, so the later ones do not move up.
  // They suffice because the arguments are hex digits.
  for (const auto& a : args) command += " '" + a + "'";
  std::map<std::string, std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // Without a pipe the map stays empty, which the caller's size check reports.
  if (pipe == nullptr) return out;
  char line[1 << 17];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto eq = text.find('=');
    if (eq != std::string::npos) out[text.substr(0, eq)] = text.substr(eq + 1);
  }
  ::pclose(pipe);
  return out;
}

TEST(NoiseHandshake, MatchesDissononceByteForByte) {
  const std::string python = python_with_dissononce();
  if (python.empty()) GTEST_SKIP() << "python3 with dissononce is not installed";

  struct Case {
    Bytes payload1;
    Bytes payload2;
  };
  Bytes large(1096);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31);
  const Case cases[] = {{{'a', 'b', 'c'}, {}}, {large, {'o', 'k'}}, {{}, {}}};

  for (const Case& c : cases) {
    const auto initiator_static = key_of(0x10), responder_static = key_of(0x20);
    const auto initiator_ephemeral = key_of(0x30), responder_ephemeral = key_of(0x40);
    const Psk psk = psk_of(0x55);
    const auto ref = run_reference(
        python, {to_hex(initiator_static.span()), to_hex(responder_static.span()),
                 to_hex(initiator_ephemeral.span()), to_hex(responder_ephemeral.span()),
                 to_hex(psk.span()), to_hex(PROLOGUE), to_hex(c.payload1), to_hex(c.payload2)});
    // Two handshake messages, the handshake hash and three transport messages.
    ASSERT_EQ(ref.size(), 6u) << "reference script failed";

    auto initiator = HandshakeState::initiator(IKPSK2_PROTOCOL, PROLOGUE, initiator_static,
                                               x25519_public(responder_static), psk);
    auto responder = HandshakeState::responder(IKPSK2_PROTOCOL, PROLOGUE, responder_static);
    ASSERT_TRUE(initiator && responder);
    // The ephemeral keys are otherwise random, which would rule out a byte comparison. They must
    // be set before the first message is written.
    initiator->use_ephemeral(initiator_ephemeral);
    responder->use_ephemeral(responder_ephemeral);

    auto message1 = initiator->write_message(c.payload1);
    ASSERT_TRUE(message1);
    EXPECT_EQ(to_hex(*message1), ref.at("message1"));
    ASSERT_TRUE(responder->read_message(*message1));
    ASSERT_TRUE(responder->set_psk(psk));
    auto message2 = responder->write_message(c.payload2);
    ASSERT_TRUE(message2);
    EXPECT_EQ(to_hex(*message2), ref.at("message2"));
    ASSERT_TRUE(initiator->read_message(*message2));
    EXPECT_EQ(to_hex(initiator->handshake_hash()), ref.at("hash"));

    auto sender = std::move(*initiator).into_transport();
    auto receiver = std::move(*responder).into_transport();
    ASSERT_TRUE(sender && receiver);
    // The two messages from the sender use nonces 0 and 1 under one key; the third goes the other
    // way, with its own key and nonce 0.
    EXPECT_EQ(to_hex(*sender->encrypt(as_bytes("ping"))), ref.at("transport1"));
    EXPECT_EQ(to_hex(*sender->encrypt(as_bytes("ping again"))), ref.at("transport2"));
    EXPECT_EQ(to_hex(*receiver->encrypt(as_bytes("pong"))), ref.at("transport3"));
  }
}

// ---- both ends in process ----

TEST(NoiseHandshake, InitiatorAndResponderAgree) {
  Pair p = make_pair(psk_of(7));
  auto message1 = p.initiator.write_message(as_bytes("hello"));
  ASSERT_TRUE(message1);
  EXPECT_EQ(message1->size(), MESSAGE1_OVERHEAD + 5);

  auto payload1 = p.responder.read_message(*message1);
  ASSERT_TRUE(payload1);
  EXPECT_EQ(as_text(*payload1), "hello");
  // The responder was given no client key beforehand; it learned this one by decrypting message 1.
  ASSERT_TRUE(p.responder.remote_static());
  EXPECT_EQ(*p.responder.remote_static(), x25519_public(key_of(1)));

  ASSERT_TRUE(p.responder.set_psk(psk_of(7)));
  auto message2 = p.responder.write_message({});
  ASSERT_TRUE(message2);
  EXPECT_EQ(message2->size(), MESSAGE2_OVERHEAD);
  ASSERT_TRUE(p.initiator.read_message(*message2));
  EXPECT_TRUE(p.initiator.is_finished() && p.responder.is_finished());
  EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());

  auto client = std::move(p.initiator).into_transport();
  auto relay = std::move(p.responder).into_transport();
  ASSERT_TRUE(client && relay);
  // Each direction counts its own nonces, so three messages each way leave both counters at 3, not
  // 6.
  for (int i = 0; i < 3; ++i) {
    auto up = client->encrypt(as_bytes("up"));
    auto down = relay->encrypt(as_bytes("down"));
    EXPECT_EQ(as_text(*relay->decrypt(*up)), "up");
    EXPECT_EQ(as_text(*client->decrypt(*down)), "down");
  }
  EXPECT_EQ(client->sending_nonce(), 3u);
  EXPECT_EQ(client->receiving_nonce(), 3u);
}

// `result` must hold a failure. The error is returned by value, so it outlives a temporary result.
HandshakeError failure_of(const auto& result) { return result.error(); }

TEST(NoiseHandshake, RefusesBadMessagesAndCallsOutOfTurn) {
  const auto decrypt = HandshakeError::noise(NoiseError::Decrypt);
  {  // a different PSK on the two sides: message 2 does not decrypt, and the state is spent
    Pair p = make_pair(psk_of(1));
    auto message1 = p.initiator.write_message({});
    ASSERT_TRUE(p.responder.read_message(*message1));
    ASSERT_TRUE(p.responder.set_psk(psk_of(2)));
    auto message2 = p.responder.write_message({});
    EXPECT_EQ(failure_of(p.initiator.read_message(*message2)), decrypt);
    // The same bytes now give State instead of Decrypt: the failed read ended the handshake, and
    // no transport can be made from it.
    EXPECT_EQ(failure_of(p.initiator.read_message(*message2)),
              HandshakeError::noise(NoiseError::State));
    EXPECT_FALSE(std::move(p.initiator).into_transport());
  }
  {  // the initiator holds a wrong key for the responder: its static key does not decrypt
    auto initiator =
        HandshakeState::initiator(IKPSK2_PROTOCOL, PROLOGUE, key_of(1), x25519_public(key_of(3)));
    auto responder = HandshakeState::responder(IKPSK2_PROTOCOL, PROLOGUE, key_of(2));
    auto message1 = initiator->write_message({});
    EXPECT_EQ(failure_of(responder->read_message(*message1)), decrypt);
  }
  {  // a different prologue
    auto initiator = HandshakeState::initiator(IKPSK2_PROTOCOL, as_bytes("ZQ/2"), key_of(1),
                                               x25519_public(key_of(2)));
    auto responder = HandshakeState::responder(IKPSK2_PROTOCOL, PROLOGUE, key_of(2));
    // The prologue is hashed into the handshake and authenticated with the encrypted fields, so
    // the two sides part at the first decryption.
    EXPECT_EQ(failure_of(responder->read_message(*initiator->write_message({}))), decrypt);
  }
  // Every byte of message 1 is authenticated, the ephemeral key included.
  for (std::size_t at : {0u, 31u, 32u, 79u, 80u, 100u}) {
    Pair p = make_pair(psk_of(1));
    auto message1 = p.initiator.write_message(as_bytes("payload"));
    (*message1)[at] ^= 0x01;
    EXPECT_FALSE(p.responder.read_message(*message1)) << at;
  }

  struct Case {
    const char* what;
    Bytes message;
    NoiseError expected;
  };
  // The Input cases fail on their length. The last case has a valid length but is all zeros, a
  // low-order point whose X25519 result is zero, so it fails as Dh.
  const Case cases[] = {
      {"empty", {}, NoiseError::Input},
      {"shorter than the overhead", Bytes(MESSAGE1_OVERHEAD - 1), NoiseError::Input},
      {"longer than a Noise message", Bytes(MAX_MESSAGE + 1), NoiseError::Input},
      {"a low-order ephemeral key", Bytes(MESSAGE1_OVERHEAD), NoiseError::Dh},
  };
  for (const Case& c : cases) {
    // A failed read can spend the state, so each case gets a fresh pair.
    Pair p = make_pair(psk_of(1));
    EXPECT_EQ(failure_of(p.responder.read_message(c.message)), HandshakeError::noise(c.expected))
        << c.what;
  }

  Pair p = make_pair(psk_of(1));
  // The initiator has to write before it reads, and the responder to read before it writes.
  EXPECT_EQ(failure_of(p.initiator.read_message(Bytes(MESSAGE2_OVERHEAD))),
            HandshakeError::noise(NoiseError::State));
  EXPECT_EQ(failure_of(p.responder.write_message({})), HandshakeError::noise(NoiseError::State));
  EXPECT_EQ(failure_of(HandshakeState::responder("Noise_XX_25519_ChaChaPoly_BLAKE2s", PROLOGUE,
                                                 key_of(2))),
            HandshakeError::noise(NoiseError::Pattern));

  Pair q = make_pair(psk_of(1));
  ASSERT_TRUE(q.responder.read_message(*q.initiator.write_message({})));
  // It is the responder's turn here, so the error is about the PSK not yet set and not State.
  EXPECT_EQ(failure_of(q.responder.write_message({})), HandshakeError::noise(NoiseError::Prereq));
  Bytes tiny(10);
  Pair r = make_pair(psk_of(1));
  EXPECT_EQ(failure_of(r.initiator.write_message(as_bytes("x"), tiny)),
            HandshakeError::noise(NoiseError::Input));
  // One byte more than fits: the message would be MAX_MESSAGE + 1 long.
  EXPECT_EQ(failure_of(make_pair(psk_of(1)).initiator.write_message(
                Bytes(MAX_MESSAGE - MESSAGE1_OVERHEAD + 1))),
            HandshakeError::noise(NoiseError::Input));
}

TEST(NoiseTransport, ForgedMessageLeavesTheStreamIntact) {
  Pair p = make_pair(psk_of(9));
  ASSERT_TRUE(p.responder.read_message(*p.initiator.write_message({})));
  ASSERT_TRUE(p.responder.set_psk(psk_of(9)));
  ASSERT_TRUE(p.initiator.read_message(*p.responder.write_message({})));
  auto client = std::move(p.initiator).into_transport();
  auto relay = std::move(p.responder).into_transport();

  auto first = *client->encrypt(as_bytes("first"));
  // A copy is altered so that `first` can still be delivered afterwards. Its last byte is part of
  // the tag.
  auto forged = first;
  forged.back() ^= 0x80;
  EXPECT_EQ(failure_of(relay->decrypt(forged)), HandshakeError::noise(NoiseError::Decrypt));
  EXPECT_EQ(failure_of(relay->decrypt(Bytes(TAG_LEN - 1))),
            HandshakeError::noise(NoiseError::Input));
  // Neither failure moved the nonce. Had it advanced to 1, the genuine message, sealed under 0,
  // would no longer decrypt.
  EXPECT_EQ(relay->receiving_nonce(), 0u);
  EXPECT_EQ(as_text(*relay->decrypt(first)), "first");
  // A replay is refused: the receiving nonce moved on.
  EXPECT_EQ(failure_of(relay->decrypt(first)), HandshakeError::noise(NoiseError::Decrypt));

  EXPECT_TRUE(client->encrypt(Bytes(MAX_TRANSPORT_PAYLOAD)));
  EXPECT_EQ(failure_of(client->encrypt(Bytes(MAX_TRANSPORT_PAYLOAD + 1))),
            HandshakeError::noise(NoiseError::Input));
}

TEST(HandshakeErrorText, HasTheDisplayTexts) {
  EXPECT_EQ(HandshakeError::noise(NoiseError::Decrypt).text(), "noise: decrypt error");
  EXPECT_EQ(HandshakeError::malformed_key().text(), "malformed key material");
  EXPECT_EQ(HandshakeError::malformed_message().text(), "malformed handshake message");
  // The caller picks the error kind; the text carries over.
  const Error io = HandshakeError::noise(NoiseError::Decrypt).to_error(ErrorKind::InvalidData);
  EXPECT_EQ(io.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(io.text(), "noise: decrypt error");
}

}  // namespace
}  // namespace zq::proto::noise
