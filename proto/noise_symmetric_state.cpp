/*
 * Carries the running state of a Noise handshake: key material is folded into ck_, transcript
 * bytes into h_, and cipher_ is rekeyed from the HKDF outputs. Both peers must make matching calls
 * in the same order, because each step builds on the values left by the one before.
 */
#include "proto/noise_symmetric_state.hpp"

#include <algorithm>

namespace zq::proto::noise {

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // A name of exactly HASH_LEN bytes is copied, not hashed; shorter ones keep zeros at the end.
  if (protocol_name.size() <= HASH_LEN) {
    h_.fill(0);
    std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  } else {
    h_ = blake2s({as_bytes(protocol_name)});
  }
  std::copy(h_.begin(), h_.end(), ck_.data());
}

void SymmetricState::mix_key(ByteView input_key_material) {
  Secret<HASH_LEN> temp_key;
  hkdf(ck_.span(), input_key_material, ck_, temp_key);
  cipher_ = CipherState(temp_key);
}

void SymmetricState::mix_hash(ByteView data) { h_ = blake2s({h_, data}); }

void SymmetricState::mix_key_and_hash(ByteView input_key_material) {
  Secret<HASH_LEN> temp_hash;
  Secret<HASH_LEN> temp_key;
  hkdf(ck_.span(), input_key_material, ck_, temp_hash, &temp_key);
  mix_hash(temp_hash.span());
  cipher_ = CipherState(temp_key);
}

HandshakeResult<std::size_t> SymmetricState::encrypt_and_hash(ByteView plaintext,
                                                              MutableByteView out) {
  auto written = cipher_.encrypt_with_ad(h_, plaintext, out);
  // The ciphertext is hashed, not the plaintext, matching what decrypt_and_hash mixes in. On
  // failure h_ stays as it was.
  if (written) mix_hash(out.first(*written));
  return written;
}

HandshakeResult<std::size_t> SymmetricState::decrypt_and_hash(ByteView ciphertext,
                                                              MutableByteView out) {
  auto written = cipher_.decrypt_with_ad(h_, ciphertext, out);
  if (written) mix_hash(ciphertext);
  return written;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  Secret<HASH_LEN> k1;
  Secret<HASH_LEN> k2;
  hkdf(ck_.span(), {}, k1, k2);
  return {CipherState(k1), CipherState(k2)};
}

}  // namespace zq::proto::noise
