/*
 * Wraps OpenSSL for key agreement, authenticated encryption, hashing and key derivation.
 * Algorithms are fetched once per process; most contexts are kept per thread and initialised anew
 * for each operation, so one operation must finish before the next on that thread takes the same
 * context. AeadOpening differs in owning its ChaCha20 context, which has to keep its place in the
 * key stream between runs. Failures that depend on a peer's data or on the random source come back
 * as empty or false, while other OpenSSL failures abort the process.
 */
#include "proto/noise_crypto.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zq::proto::noise {
namespace {

constexpr std::size_t BLOCK_LEN = 64;  // BLAKE2s block size, the HMAC block size

// The fetch searches the providers, so its result is kept for the life of the process and never
// freed. C++ runs the initialiser once even when threads race here.
const EVP_MD* blake2s_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return md;
}

const EVP_CIPHER* chachapoly() {
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return cipher;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey private_pkey(const PrivateKey& key) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
  if (!pkey) std::abort();
  return pkey;
}

const EVP_CIPHER* chacha20() {
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    if (!fetched) std::abort();
    return fetched;
  }();
  return cipher;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

// Threads share the fetched algorithm but each has its own context, which EVP_MAC_init rekeys for
// the next message.
EVP_MAC_CTX* poly1305_context() {
  static EVP_MAC* mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (!fetched) std::abort();
    return fetched;
  }();
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) std::abort();
  return ctx.get();
}

EVP_CIPHER_CTX* cipher_context() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) std::abort();
  return ctx.get();
}

EVP_MD_CTX* digest_context() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  return ctx.get();
}

// 32 bits of zeros, then the 64-bit counter little-endian (Noise section 12.3).
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  // Byte i of the counter goes to iv[4 + i]: n = 0x0102 gives iv[4] = 0x02 and iv[5] = 0x01.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

void cipher_init(EVP_CIPHER_CTX* ctx, bool encrypt, const CipherKey& key, std::uint64_t nonce,
                 ByteView ad) {
  const auto iv = nonce_bytes(nonce);
  int length = 0;
  if (EVP_CipherInit_ex2(ctx, chachapoly(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1)
    std::abort();
  // A null output pointer makes OpenSSL authenticate the bytes without encrypting them. This has
  // to come before the message data, as the tag covers the associated data first.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1) {
    std::abort();
  }
}

}  // namespace

PublicKey x25519_public(const PrivateKey& key) {
  Pkey pkey = private_pkey(key);
  PublicKey out;
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) != 1 || length != out.size())
    std::abort();
  return out;
}

std::optional<Secret<DH_LEN>> x25519(const PrivateKey& key, const PublicKey& peer) {
  Pkey own = private_pkey(key);
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!other) std::abort();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1) {
    std::abort();
  }
  Secret<DH_LEN> out;
  std::size_t length = out.size();
  // OpenSSL refuses an all-zero shared secret; that is the one way this fails.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size())
    return std::nullopt;
  return out;
}

std::optional<PrivateKey> x25519_generate() {
  PrivateKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  return key;
}

void aead_encrypt(const CipherKey& key, std::uint64_t nonce, ByteView ad, ByteView plaintext,
                  MutableByteView out) {
  EVP_CIPHER_CTX* ctx = cipher_context();
  cipher_init(ctx, true, key, nonce, ad);
  int length = 0;
  if (!plaintext.empty() && EVP_CipherUpdate(ctx, out.data(), &length, plaintext.data(),
                                             static_cast<int>(plaintext.size())) != 1) {
    std::abort();
  }
  // The final call writes no bytes for this stream cipher; it completes the tag, which can be read
  // only afterwards.
  if (EVP_CipherFinal_ex(ctx, out.data() + plaintext.size(), &length) != 1) std::abort();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out.data() + plaintext.size()) != 1)
    std::abort();
}

bool aead_decrypt(const CipherKey& key, std::uint64_t nonce, ByteView ad, ByteView ciphertext,
                  MutableByteView out) {
  if (ciphertext.size() < TAG_LEN) return false;
  const std::size_t plain = ciphertext.size() - TAG_LEN;
  EVP_CIPHER_CTX* ctx = cipher_context();
  cipher_init(ctx, false, key, nonce, ad);
  int length = 0;
  // Plaintext reaches out before the tag has been checked, so a caller must not use it until this
  // returns true.
  if (plain > 0 &&
      EVP_CipherUpdate(ctx, out.data(), &length, ciphertext.data(), static_cast<int>(plain)) != 1) {
    std::abort();
  }
  std::array<std::uint8_t, TAG_LEN> tag;
  std::copy(ciphertext.begin() + plain, ciphertext.end(), tag.begin());
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag.data()) != 1) std::abort();
  if (EVP_CipherFinal_ex(ctx, out.data() + plain, &length) != 1) {
    wipe(out.first(plain));
    return false;
  }
  return true;
}

namespace {
// One ChaCha20 context kept per thread between messages, so that a message does not pay for a
// context (and its provider state) of its own.
struct SpareCipherCtx {
  // Null while the slot is empty or an opening has taken the context.
  EVP_CIPHER_CTX* ctx = nullptr;
  ~SpareCipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
thread_local SpareCipherCtx spare_chacha;
}  // namespace

// Runs on the thread that destroys the opening, so a context can end up in another thread's slot
// than the one it came from. When the slot is already full, the context is freed.
void AeadOpening::CtxFree::operator()(evp_cipher_ctx_st* ctx) const {
  if (spare_chacha.ctx == nullptr) {
    spare_chacha.ctx = ctx;
  } else {
    EVP_CIPHER_CTX_free(ctx);
  }
}

std::optional<AeadOpening> AeadOpening::open(const CipherKey& key, std::uint64_t nonce, ByteView ad,
                                             ByteView ciphertext) {
  if (ciphertext.size() < TAG_LEN) return std::nullopt;
  const ByteView body = ciphertext.first(ciphertext.size() - TAG_LEN);
  // ChaCha20's IV is the 32-bit block counter (little-endian) before the 96-bit nonce. Block 0
  // gives the one-time Poly1305 key; the plaintext starts at block 1.
  std::array<std::uint8_t, 16> iv{};
  const auto n = nonce_bytes(nonce);
  std::copy(n.begin(), n.end(), iv.begin() + 4);
  // Taking the context out empties the slot, so a second opening made while this one lives gets
  // its own context instead of disturbing this key stream.
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx(std::exchange(spare_chacha.ctx, nullptr));
  if (!ctx) ctx.reset(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), chacha20(), key.data(), iv.data(), 1, nullptr) != 1)
    std::abort();
  std::array<std::uint8_t, 64> block0{};
  int length = 0;
  // Encrypting 64 zero bytes yields block 0 of the key stream and moves the counter to 1. Asking
  // for only the 32 key bytes would leave decrypt() starting in the middle of block 0.
  if (EVP_CipherUpdate(ctx.get(), block0.data(), &length, block0.data(),
                       static_cast<int>(block0.size())) != 1) {
    std::abort();
  }

  EVP_MAC_CTX* mac = poly1305_context();
  if (EVP_MAC_init(mac, block0.data(), 32, nullptr) != 1) std::abort();
  wipe(MutableByteView(block0));
  static constexpr std::array<std::uint8_t, 16> zeros{};
  auto mac_update = [mac](ByteView data) {
    if (!data.empty() && EVP_MAC_update(mac, data.data(), data.size()) != 1) std::abort();
  };
  // Zeros up to the next multiple of 16: 20 bytes need (16 - 4) % 16 = 12, and for 32 bytes the
  // outer % turns 16 into 0.
  auto pad16 = [&](std::size_t len) { mac_update(ByteView(zeros).first((16 - len % 16) % 16)); };
  mac_update(ad);
  pad16(ad.size());
  mac_update(body);
  pad16(body.size());
  std::array<std::uint8_t, 16> lengths{};
  // Both lengths go in as 64-bit little-endian: a body of 300 (0x012C) bytes sets lengths[8] =
  // 0x2C and lengths[9] = 0x01.
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ad.size()) >> (8 * i));
    lengths[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(body.size()) >> (8 * i));
  }
  mac_update(lengths);
  std::array<std::uint8_t, TAG_LEN> tag{};
  std::size_t tag_len = 0;
  if (EVP_MAC_final(mac, tag.data(), &tag_len, tag.size()) != 1 || tag_len != TAG_LEN) std::abort();
  // Compares in constant time, so timing does not tell how many tag bytes matched. On a mismatch
  // the context goes back through CtxFree.
  if (CRYPTO_memcmp(tag.data(), ciphertext.data() + body.size(), TAG_LEN) != 0) return std::nullopt;
  return AeadOpening(std::move(ctx));
}

// Each call continues where the last one stopped, even inside a 64-byte block: first runs of 10
// and 54 bytes use up block 1. Runs must therefore cover the body in order, without gaps and
// without the tag.
void AeadOpening::decrypt(ByteView in, std::uint8_t* out) {
  int length = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(ctx_.get(), out, &length, in.data(), static_cast<int>(in.size())) != 1) {
    std::abort();
  }
}

// Hashes the parts as one concatenated string, so the boundaries between them leave no trace in
// the result.
Hash blake2s(std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = digest_context();
  if (EVP_DigestInit_ex2(ctx, blake2s_md(), nullptr) != 1) std::abort();
  for (ByteView part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) std::abort();
  }
  Hash out;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size()) std::abort();
  return out;
}

Hash hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
  // RFC 2104 with a 64-byte block; Noise keys are never longer than a block.
  Secret<BLOCK_LEN> pad;
  if (key.size() > BLOCK_LEN) std::abort();
  // Only key.size() bytes are written. HMAC needs the rest of pad to be zero, so this rests on
  // Secret's initial contents.
  std::copy(key.begin(), key.end(), pad.data());
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) pad[i] ^= 0x36;

  EVP_MD_CTX* ctx = digest_context();
  if (EVP_DigestInit_ex2(ctx, blake2s_md(), nullptr) != 1) std::abort();
  if (EVP_DigestUpdate(ctx, pad.data(), BLOCK_LEN) != 1) std::abort();
  for (ByteView part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) std::abort();
  }
  Secret<HASH_LEN> inner;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, inner.data(), &length) != 1) std::abort();

  // Turns the inner pad into the outer one without the key: a key byte 0x01 was stored as 0x37,
  // and 0x37 ^ 0x6a = 0x5d = 0x01 ^ 0x5c.
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) pad[i] ^= 0x36 ^ 0x5c;
  // blake2s() takes the same digest context, which is free again only because the inner hash was
  // finished above.
  return blake2s({ByteView(pad.span()), ByteView(inner.span())});
}

// The outputs form a chain under temp_key: out1 = HMAC(1), out2 = HMAC(out1 || 2), out3 =
// HMAC(out2 || 3). Each must be stored before the next is computed, and the outputs must not share
// memory with one another.
void hkdf(ByteView chaining_key, ByteView input_key_material, Secret<HASH_LEN>& out1,
          Secret<HASH_LEN>& out2, Secret<HASH_LEN>* out3) {
  Hash temp_key = hmac_blake2s(chaining_key, {input_key_material});
  const std::uint8_t one[1] = {1};
  Hash output = hmac_blake2s(temp_key, {one});
  std::copy(output.begin(), output.end(), out1.data());
  const std::uint8_t two[1] = {2};
  output = hmac_blake2s(temp_key, {ByteView(out1.span()), two});
  std::copy(output.begin(), output.end(), out2.data());
  if (out3 != nullptr) {
    const std::uint8_t three[1] = {3};
    output = hmac_blake2s(temp_key, {ByteView(out2.span()), three});
    std::copy(output.begin(), output.end(), out3->data());
  }
  wipe(output);
  wipe(temp_key);
}

}  // namespace zq::proto::noise
