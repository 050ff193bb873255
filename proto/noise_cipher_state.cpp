/*
 * Seals and opens messages under a key and a counter that serves as the AEAD nonce, and passes
 * bytes through unchanged while no key is set. Each keyed call refuses a spent counter first, then
 * checks sizes, runs the AEAD and only then steps the counter, so a failed call leaves it in
 * place. Both ends therefore have to process messages in the same order.
 */
#include "proto/noise_cipher_state.hpp"

#include <algorithm>
#include <limits>

namespace zq::proto::noise {

namespace {
// The last usable nonce is 2^64-2. Refusing this value also keeps ++n_ from wrapping to 0 and
// repeating a nonce under the same key.
constexpr std::uint64_t RESERVED_NONCE = std::numeric_limits<std::uint64_t>::max();
}

HandshakeResult<std::size_t> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext,
                                                          MutableByteView out) {
  if (!key_) {
    if (out.size() < plaintext.size()) return HandshakeError::noise(NoiseError::Input);
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    return plaintext.size();
  }
  if (n_ == RESERVED_NONCE) return HandshakeError::noise(NoiseError::Exhausted);
  if (out.size() < plaintext.size() + TAG_LEN) return HandshakeError::noise(NoiseError::Input);
  aead_encrypt(*key_, n_, ad, plaintext, out);
  ++n_;
  return plaintext.size() + TAG_LEN;
}

HandshakeResult<std::size_t> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext,
                                                          MutableByteView out) {
  if (!key_) {
    if (out.size() < ciphertext.size()) return HandshakeError::noise(NoiseError::Input);
    std::copy(ciphertext.begin(), ciphertext.end(), out.begin());
    return ciphertext.size();
  }
  if (n_ == RESERVED_NONCE) return HandshakeError::noise(NoiseError::Exhausted);
  // The tag length is tested first, since 10 - TAG_LEN would wrap to a huge unsigned size.
  if (ciphertext.size() < TAG_LEN || out.size() < ciphertext.size() - TAG_LEN) {
    return HandshakeError::noise(NoiseError::Input);
  }
  if (!aead_decrypt(*key_, n_, ad, ciphertext, out))
    return HandshakeError::noise(NoiseError::Decrypt);
  ++n_;
  return ciphertext.size() - TAG_LEN;
}

HandshakeResult<AeadOpening> CipherState::decrypt_with_ad_in_runs(ByteView ad,
                                                                  ByteView ciphertext) {
  if (!key_) return HandshakeError::noise(NoiseError::State);
  if (n_ == RESERVED_NONCE) return HandshakeError::noise(NoiseError::Exhausted);
  if (ciphertext.size() < TAG_LEN) return HandshakeError::noise(NoiseError::Input);
  std::optional<AeadOpening> opening = AeadOpening::open(*key_, n_, ad, ciphertext);
  if (!opening) return HandshakeError::noise(NoiseError::Decrypt);
  // Verification alone uses up the nonce, even if the caller never decrypts a run.
  ++n_;
  return std::move(*opening);
}

}  // namespace zq::proto::noise
