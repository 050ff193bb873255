#pragma once
// The tunnel handshake: Noise IKpsk2 whose pre-shared key comes from an ML-KEM-768 encapsulation
// to the relay's key.
//
// Message 1 (client to relay, always 1192 bytes): Noise "e, es, s, ss" with a 1096-byte payload,
// the KEM ciphertext and the client's clock as big-endian Unix seconds. The relay decapsulates the
// ciphertext, derives the PSK with HKDF-SHA256 (RFC 5869) and answers with message 2, Noise
// "e, ee, se, psk", which only decrypts when both sides hold the same PSK. Both then switch to
// transport mode.

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "proto/handshake_error.hpp"
#include "proto/mlkem768.hpp"
#include "proto/noise_handshake_state.hpp"

namespace zq::proto {

inline constexpr std::array<std::uint8_t, 4> HANDSHAKE_PROLOGUE = {'Z', 'Q', '/', 1};
inline constexpr std::string_view PSK_INFO = "zq v1 mlkem768 psk";
inline constexpr std::size_t TIMESTAMP_SIZE = 8;
inline constexpr std::size_t FIRST_PAYLOAD_SIZE =
    mlkem768::CIPHERTEXT_SIZE + TIMESTAMP_SIZE;  // 1096
inline constexpr std::size_t FIRST_MESSAGE_SIZE =
    noise::MESSAGE1_OVERHEAD + FIRST_PAYLOAD_SIZE;  // 1192

using ClientKey = noise::PrivateKey;

// The relay's public keys as the profile gives them.
struct ServerKeys {
  noise::PublicKey x25519;
  mlkem768::EncapsKey kem;
};

// The relay's private keys (the responder side).
struct RelayKeys {
  noise::PrivateKey x25519;
  mlkem768::DecapsKey kem;
};

using FirstPayload = std::array<std::uint8_t, FIRST_PAYLOAD_SIZE>;

struct InitiatedHandshake {
  noise::HandshakeState state;
  mlkem768::Ciphertext ciphertext;
};

// Encapsulates to the relay's KEM key with fresh randomness, derives the PSK and builds the Noise
// initiator. Pure computation plus the random source.
HandshakeResult<InitiatedHandshake> initiate_handshake(const ClientKey& client_key,
                                                       const ServerKeys& server_keys);

// HKDF-SHA256 with no salt, the KEM shared secret as input and PSK_INFO as info: 32 bytes.
noise::Psk derive_psk(const mlkem768::SharedSecret& shared_secret);

// Whole seconds since 1970-01-01 UTC; 0 for any earlier time.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// The KEM ciphertext followed by unix_seconds(now), big-endian.
FirstPayload first_payload(const mlkem768::Ciphertext& ciphertext,
                           std::chrono::system_clock::time_point now);

// Writes message 1 of an initiated handshake with the payload for `now`.
HandshakeResult<Bytes> write_first_message(InitiatedHandshake& handshake,
                                           std::chrono::system_clock::time_point now);

// The relay's side: reads message 1, recovers the PSK from its ciphertext, answers with message 2
// and then gives the relay's transport state. Malformed input gives an error, never a crash.
class HandshakeResponder {
 public:
  // Noise errors for a message that does not decrypt; MalformedMessage for a payload that is not
  // 1096 bytes.
  static HandshakeResult<HandshakeResponder> read_first_message(const RelayKeys& keys,
                                                                ByteView message);

  // The client's static X25519 public key, which the relay may check against its devices.
  const noise::PublicKey& client_key() const { return client_key_; }
  // The client's clock as it sent it.
  std::uint64_t timestamp() const { return timestamp_; }

  // Message 2 with the given payload.
  HandshakeResult<Bytes> write_reply(ByteView payload = {});
  HandshakeResult<noise::TransportState> into_transport() &&;

 private:
  HandshakeResponder(noise::HandshakeState state, const noise::PublicKey& client_key,
                     std::uint64_t timestamp)
      : state_(std::move(state)), client_key_(client_key), timestamp_(timestamp) {}

  noise::HandshakeState state_;
  noise::PublicKey client_key_;
  std::uint64_t timestamp_;
};

}  // namespace zq::proto
