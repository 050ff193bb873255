#pragma once
// The primitives of "Noise_*_25519_ChaChaPoly_BLAKE2s" (Noise framework, section 12) on OpenSSL:
// X25519 (RFC 7748), ChaCha20-Poly1305 (RFC 8439) with the Noise nonce layout, BLAKE2s-256
// (RFC 7693) with HMAC (RFC 2104) and the Noise HKDF.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "proto/secret.hpp"
#include "runtime/bytes.hpp"

struct evp_cipher_ctx_st;

namespace zq::proto::noise {

inline constexpr std::size_t DH_LEN = 32;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;

using PublicKey = std::array<std::uint8_t, DH_LEN>;
using PrivateKey = Secret<DH_LEN>;
using Hash = std::array<std::uint8_t, HASH_LEN>;
using CipherKey = Secret<KEY_LEN>;

// The public key of an X25519 private key (any 32 bytes; clamping is part of X25519).
PublicKey x25519_public(const PrivateKey& key);
// X25519(private, public); nothing for a peer key that gives the all-zero result (a low-order
// point), which Noise lets and WireGuard-style protocols make implementations refuse.
std::optional<Secret<DH_LEN>> x25519(const PrivateKey& key, const PublicKey& peer);
// A fresh private key from the system random source; nothing if that fails.
std::optional<PrivateKey> x25519_generate();

// ENCRYPT(k, n, ad, plaintext): out must hold plaintext.size() + TAG_LEN bytes.
void aead_encrypt(const CipherKey& key, std::uint64_t nonce, ByteView ad, ByteView plaintext,
                  MutableByteView out);
// DECRYPT(k, n, ad, ciphertext): out must hold ciphertext.size() - TAG_LEN bytes; false when the
// tag does not verify (out then holds nothing useful and is wiped).
bool aead_decrypt(const CipherKey& key, std::uint64_t nonce, ByteView ad, ByteView ciphertext,
                  MutableByteView out);

// DECRYPT(k, n, ad, ciphertext) for a plaintext that goes to several buffers: the tag is checked
// over the whole message first, and only an authentic message is then decrypted, run by run in
// order. The same ChaCha20 and Poly1305 of RFC 8439 as aead_decrypt, taken one after the other.
class AeadOpening {
 public:
  // Nothing when the message is shorter than the tag or the tag does not verify.
  static std::optional<AeadOpening> open(const CipherKey& key, std::uint64_t nonce, ByteView ad,
                                         ByteView ciphertext);
  // Decrypts the next run of ciphertext into out (in.size() bytes; out may be in's own memory).
  void decrypt(ByteView in, std::uint8_t* out);

 private:
  // Hands the context to the thread's spare slot (reused by the next open()), or frees it.
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  explicit AeadOpening(std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;  // ChaCha20 at the plaintext's next block
};

Hash blake2s(std::initializer_list<ByteView> parts);
Hash hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts);
// HKDF(chaining_key, input_key_material, n) of the Noise framework (section 4.3), n = 2 or 3.
// out1 may be the chaining key itself: the key is read before anything is written.
void hkdf(ByteView chaining_key, ByteView input_key_material, Secret<HASH_LEN>& out1,
          Secret<HASH_LEN>& out2, Secret<HASH_LEN>* out3 = nullptr);

}  // namespace zq::proto::noise
