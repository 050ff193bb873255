#pragma once
// CipherState of the Noise framework (section 5.1): a key, when there is one, and a nonce counter.

#include <cstdint>
#include <optional>

#include "proto/handshake_error.hpp"
#include "proto/noise_crypto.hpp"

namespace zq::proto::noise {

// Not safe for concurrent use; the session wraps it in a mutex.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const CipherKey& key) : key_(key) {}

  bool has_key() const { return key_.has_value(); }
  std::uint64_t nonce() const { return n_; }

  // EncryptWithAd: writes plaintext.size() + TAG_LEN bytes to out (the plaintext unchanged while
  // there is no key) and returns that length. Fails with Exhausted once the nonce reached 2^64-1,
  // and with Input when out is too small. `out` may be the plaintext's own memory.
  HandshakeResult<std::size_t> encrypt_with_ad(ByteView ad, ByteView plaintext,
                                               MutableByteView out);
  // DecryptWithAd: the inverse. A tag that does not verify gives Decrypt and leaves the nonce as
  // it was, so a forged message does not desynchronise the session.
  HandshakeResult<std::size_t> decrypt_with_ad(ByteView ad, ByteView ciphertext,
                                               MutableByteView out);
  // DecryptWithAd for a plaintext that goes to several buffers: checks the tag (errors as above,
  // and State without a key), moves the nonce on, and gives the opening that decrypts the runs.
  HandshakeResult<AeadOpening> decrypt_with_ad_in_runs(ByteView ad, ByteView ciphertext);

 private:
  std::optional<CipherKey> key_;
  std::uint64_t n_ = 0;
};

}  // namespace zq::proto::noise
