#pragma once
// SymmetricState of the Noise framework (section 5.2): the chaining key, the handshake hash and
// the CipherState they key.

#include <string_view>
#include <utility>

#include "proto/noise_cipher_state.hpp"

namespace zq::proto::noise {

class SymmetricState {
 public:
  // InitializeSymmetric(protocol_name).
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  void mix_key_and_hash(ByteView input_key_material);
  const Hash& handshake_hash() const { return h_; }

  // EncryptAndHash / DecryptAndHash, writing into out and returning the length written.
  HandshakeResult<std::size_t> encrypt_and_hash(ByteView plaintext, MutableByteView out);
  HandshakeResult<std::size_t> decrypt_and_hash(ByteView ciphertext, MutableByteView out);

  // Split(): the cipher for initiator-to-responder messages, then the one for the other way.
  std::pair<CipherState, CipherState> split() const;

 private:
  Secret<HASH_LEN> ck_;
  Hash h_;
  CipherState cipher_;
};

}  // namespace zq::proto::noise
