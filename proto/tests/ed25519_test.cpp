#include "proto/ed25519.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proto/encoding.hpp"

namespace zq::proto {
namespace {

// The eight points of small order in their canonical encodings, then non-canonical encodings of
// the same points (a sign bit set for x = 0, or y of p or p + 1).
constexpr const char* CANONICAL_SMALL_ORDER[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // neutral
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
};
constexpr const char* NON_CANONICAL_SMALL_ORDER[] = {
    "0100000000000000000000000000000000000000000000000000000000000080",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
};

// The library's bare check, without the key rules of ed25519_verify.
bool library_verifies(ByteView key, ByteView message, ByteView signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return pkey && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Bytes fresh_public_key() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  Bytes raw(32);
  std::size_t n = raw.size();
  EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &n);
  return raw;
}

TEST(Ed25519Test, EverySmallOrderEncodingIsRefusedAndRealKeysAreNot) {
  for (const char* hex : CANONICAL_SMALL_ORDER) {
    EXPECT_TRUE(is_small_order_ed25519_key(*hex_decode(hex))) << hex;
    EXPECT_FALSE(is_usable_ed25519_key(*hex_decode(hex))) << hex;
  }
  for (const char* hex : NON_CANONICAL_SMALL_ORDER) {
    EXPECT_TRUE(is_small_order_ed25519_key(*hex_decode(hex))) << hex;
  }
  for (int i = 0; i < 16; ++i) {
    const Bytes key = fresh_public_key();
    EXPECT_FALSE(is_small_order_ed25519_key(key));
    EXPECT_TRUE(is_usable_ed25519_key(key));
  }
  EXPECT_FALSE(is_usable_ed25519_key(Bytes(31, 1)));
}

// Under a key A of small order, [k]A is one of the eight small points, so s = 0 and R = -[k]A
// satisfy the equation: a signature made without any secret key. Each canonical key is shown to
// fall to such a forgery in the library's bare check, and ed25519_verify refuses every one.
TEST(Ed25519Test, ForgeriesUnderSmallOrderKeysAreRefused) {
  for (const char* key_hex : CANONICAL_SMALL_ORDER) {
    const Bytes key = *hex_decode(key_hex);
    int forged = 0;
    for (int m = 0; m < 16; ++m) {
      const std::string message = "forged release " + std::to_string(m);
      for (const char* r_hex : CANONICAL_SMALL_ORDER) {
        Bytes signature = *hex_decode(r_hex);
        signature.resize(64, 0);  // s = 0
        if (!library_verifies(key, as_bytes(message), signature)) continue;
        ++forged;
        EXPECT_FALSE(ed25519_verify(key, as_bytes(message), signature)) << key_hex;
      }
    }
    EXPECT_GT(forged, 0) << key_hex;
  }
}

}  // namespace
}  // namespace zq::proto
