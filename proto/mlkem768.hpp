#pragma once
// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203 (final standard), with
// k = 3, eta1 = eta2 = 2, du = 10, dv = 4.
//
// Read FIPS 203 sections 5 (K-PKE) and 6 (ML-KEM) first; the polynomial arithmetic is in
// mlkem_poly.hpp. An `EncapsKey` is decoded once (modulus check, matrix expansion, H(ek)) so that
// each encapsulation only samples, multiplies and compresses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/mlkem_poly.hpp"
#include "proto/secret.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::proto::mlkem768 {

inline constexpr int K = 3;
inline constexpr std::size_t ENCAPS_KEY_SIZE = 384 * K + 32;                    // 1184
inline constexpr std::size_t DECAPS_KEY_SIZE = 384 * K + ENCAPS_KEY_SIZE + 64;  // 2400
inline constexpr std::size_t CIPHERTEXT_SIZE = 320 * K + 128;                   // 1088
inline constexpr std::size_t SHARED_SECRET_SIZE = 32;
inline constexpr std::size_t SEED_SIZE = 32;

using Ciphertext = std::array<std::uint8_t, CIPHERTEXT_SIZE>;
using SharedSecret = Secret<SHARED_SECRET_SIZE>;
using Seed = Secret<SEED_SIZE>;

// A validated encapsulation key in the form encapsulation needs. Public; cheap to share by copy.
class EncapsKey {
 public:
  // The 1184 encoded bytes, or nothing when the length is wrong or a coefficient is not below q
  // (the modulus check of FIPS 203 section 7.2).
  static std::optional<EncapsKey> decode(ByteView bytes);

  const std::array<std::uint8_t, ENCAPS_KEY_SIZE>& bytes() const { return bytes_; }
  // H(ek) = SHA3-256 of the encoded key.
  const std::array<std::uint8_t, 32>& hash() const { return hash_; }

 private:
  friend class Kem;
  friend class DecapsKey;
  EncapsKey() = default;

  std::array<std::uint8_t, ENCAPS_KEY_SIZE> bytes_;
  std::array<std::uint8_t, 32> hash_;
  std::array<mlkem::Poly, K> t_hat_;
  std::array<mlkem::Poly, K * K> a_hat_;  // row i, column j at i * K + j
};

// A decapsulation key: secret, wiped on destruction.
class DecapsKey {
 public:
  DecapsKey(const DecapsKey&) = default;
  DecapsKey& operator=(const DecapsKey&) = default;
  ~DecapsKey();

  // The 2400 encoded bytes dk_pke || ek || H(ek) || z, or nothing when the length is wrong, the
  // embedded ek fails its modulus check or the embedded hash does not match it (FIPS 203
  // section 7.3).
  static std::optional<DecapsKey> decode(ByteView bytes);

  const Secret<DECAPS_KEY_SIZE>& bytes() const { return bytes_; }
  const EncapsKey& encaps_key() const { return ek_; }

 private:
  friend class Kem;
  DecapsKey() = default;

  Secret<DECAPS_KEY_SIZE> bytes_;
  EncapsKey ek_;
  std::array<mlkem::Poly, K> s_hat_;
  Secret<32> z_;
};

struct KeyPair {
  EncapsKey encaps_key;
  DecapsKey decaps_key;
};

struct Encapsulation {
  SharedSecret shared_secret;
  Ciphertext ciphertext;
};

// ML-KEM.KeyGen_internal: the key pair that the seeds d and z determine.
KeyPair generate_key_pair(const Seed& d, const Seed& z);
// ML-KEM.KeyGen with fresh seeds from the system random source.
Result<KeyPair> generate_key_pair();

// ML-KEM.Encaps_internal with the given randomness m.
Encapsulation encapsulate(const EncapsKey& key, const Seed& m);

// ML-KEM.Decaps: the shared secret, or the implicit-rejection secret J(z || c) when the ciphertext
// does not re-encrypt to itself. Never fails; the choice is made in constant time.
SharedSecret decapsulate(const DecapsKey& key,
                         std::span<const std::uint8_t, CIPHERTEXT_SIZE> ciphertext);

}  // namespace zq::proto::mlkem768
