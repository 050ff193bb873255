/*
 * Runs both ends of a Noise IKpsk2 handshake whose pre-shared key comes from an ML-KEM-768 shared
 * secret. The initiator encapsulates to the server's KEM key, derives the psk at once and sends
 * the ciphertext with a timestamp in the first payload. The responder has to decrypt that payload
 * before it can derive the same psk, which it sets before writing the reply. into_transport then
 * ends the handshake.
 */
#include "proto/handshake.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "runtime/byte_order.hpp"

namespace zq::proto {

namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Fetched on first use and kept for the life of the process, so the returned pointer is never
// freed by callers. Initialisation of a local static is thread-safe.
EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return kdf;
}

}  // namespace

// Both ends must feed in the same secret and PSK_INFO to get equal keys. There is no error return,
// so an OpenSSL failure aborts rather than handing back an unset key.
noise::Psk derive_psk(const mlkem768::SharedSecret& shared_secret) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf_algorithm()));
  if (!ctx) std::abort();
  // A writable array because the parameter constructor takes a non-const pointer; the size 0
  // passed with it means the string's length is measured.
  char digest[] = "SHA256";
  // No salt: RFC 5869 then uses a string of HashLen zeros.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(shared_secret.data()),
                                        shared_secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(PSK_INFO.data()),
                                        PSK_INFO.size()),
      OSSL_PARAM_construct_end(),
  };
  noise::Psk psk;
  if (EVP_KDF_derive(ctx.get(), psk.data(), psk.size(), params) != 1) std::abort();
  return psk;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A clock set before 1970 gives 0; casting its negative count to unsigned would give a huge
  // timestamp.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

FirstPayload first_payload(const mlkem768::Ciphertext& ciphertext,
                           std::chrono::system_clock::time_point now) {
  FirstPayload payload;
  std::copy(ciphertext.begin(), ciphertext.end(), payload.begin());
  const std::uint64_t seconds = unix_seconds(now);
  static_assert(TIMESTAMP_SIZE == sizeof seconds);
  // The ciphertext fills bytes 0 to 1087, so the big-endian seconds take bytes 1088 to 1095, where
  // read_first_message loads them.
  store_be(payload, mlkem768::CIPHERTEXT_SIZE, seconds);
  return payload;
}

HandshakeResult<InitiatedHandshake> initiate_handshake(const ClientKey& client_key,
                                                       const ServerKeys& server_keys) {
  // The randomness of the encapsulation, drawn anew for each handshake; if that fails, nothing is
  // derived from it.
  mlkem768::Seed m;
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) {
    return HandshakeError::noise(NoiseError::Prereq);  // no randomness
  }
  mlkem768::Encapsulation encapsulation = mlkem768::encapsulate(server_keys.kem, m);
  auto state =
      noise::HandshakeState::initiator(noise::IKPSK2_PROTOCOL, HANDSHAKE_PROLOGUE, client_key,
                                       server_keys.x25519, derive_psk(encapsulation.shared_secret));
  if (!state) return state.error();
  // The ciphertext travels with the state because the psk inside the state matches only this one.
  return InitiatedHandshake{std::move(*state), encapsulation.ciphertext};
}

HandshakeResult<Bytes> write_first_message(InitiatedHandshake& handshake,
                                           std::chrono::system_clock::time_point now) {
  return handshake.state.write_message(first_payload(handshake.ciphertext, now));
}

HandshakeResult<HandshakeResponder> HandshakeResponder::read_first_message(const RelayKeys& keys,
                                                                           ByteView message) {
  auto state =
      noise::HandshakeState::responder(noise::IKPSK2_PROTOCOL, HANDSHAKE_PROLOGUE, keys.x25519);
  if (!state) return state.error();
  Bytes buffer(message.size());
  auto length = state->read_message(message, buffer);
  if (!length) return length.error();
  // An exact match ensures that the ciphertext and timestamp read below are decrypted bytes, not
  // the unused zero tail of the buffer.
  if (*length != FIRST_PAYLOAD_SIZE) return HandshakeError::malformed_message();

  const auto ciphertext = std::span<const std::uint8_t>(buffer).first<mlkem768::CIPHERTEXT_SIZE>();
  // ML-KEM turns an altered ciphertext into a different secret instead of an error, so a mismatch
  // shows only when the initiator fails to decrypt the reply.
  if (auto set = state->set_psk(derive_psk(mlkem768::decapsulate(keys.kem, ciphertext))); !set)
    return set.error();
  const std::uint64_t timestamp = load_be64(buffer, mlkem768::CIPHERTEXT_SIZE);
  // The first IK message carries the initiator's static key, so it is known by now; it is copied
  // out before the state is moved. The timestamp is handed on without being judged here.
  const noise::PublicKey client_key = *state->remote_static();
  return HandshakeResponder(std::move(*state), client_key, timestamp);
}

HandshakeResult<Bytes> HandshakeResponder::write_reply(ByteView payload) {
  return state_.write_message(payload);
}

// Callable only on an rvalue, since it moves the handshake state out and leaves the responder
// spent.
HandshakeResult<noise::TransportState> HandshakeResponder::into_transport() && {
  return std::move(state_).into_transport();
}

}  // namespace zq::proto
