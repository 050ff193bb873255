#include "proto/ed25519.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace zq::proto {
namespace {

using Encoding = std::array<std::uint8_t, ED25519_KEY_BYTES>;

// p + (low - 0xed) in little-endian bytes, for the values next to p = 2^255 - 19.
constexpr Encoding near_p(std::uint8_t low) {
  Encoding e{};
  e.fill(0xff);
  e.front() = low;
  e.back() = 0x7f;
  return e;
}

// The y-coordinates (little-endian, sign bit clear) of the eight points of order 1, 2, 4 and 8,
// and the non-canonical y = p and y = p + 1 of the points with y = 0 and y = 1.
constexpr std::array<Encoding, 7> SMALL_ORDER_Y = {{
    // y = 0: (±sqrt(-1), 0), order 4
    {0},
    // y = 1: the neutral point
    {1},
    // y = 2707385501144840649318225287225658788936804267575313519463743609750303402022, order 8
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    // y = p minus the value above, order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    // y = p - 1: (0, -1), order 2
    near_p(0xec),
    // y = p, read as 0
    near_p(0xed),
    // y = p + 1, read as 1
    near_p(0xee),
}};

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey load_key(ByteView key) {
  return PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
              &EVP_PKEY_free);
}

}  // namespace

bool is_small_order_ed25519_key(ByteView key) {
  if (key.size() != ED25519_KEY_BYTES) return false;
  Encoding y;
  std::copy(key.begin(), key.end(), y.begin());
  y.back() &= 0x7f;  // either sign of x: the other sign is the negated point, or non-canonical
  return std::find(SMALL_ORDER_Y.begin(), SMALL_ORDER_Y.end(), y) != SMALL_ORDER_Y.end();
}

bool is_usable_ed25519_key(ByteView key) {
  return key.size() == ED25519_KEY_BYTES && !is_small_order_ed25519_key(key);
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (signature.size() != ED25519_SIGNATURE_BYTES || !is_usable_ed25519_key(public_key))
    return false;
  PKey key = load_key(public_key);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // OpenSSL refuses s >= L and a key that does not decode, and compares the encoding of
  // [s]B - [k]A with R, which is the cofactorless check.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace zq::proto
