/*
 * Generates, encodes and decodes ML-KEM-768 keys, encapsulates a shared secret to a public key and
 * recovers it with the private one. The public functions go through Kem, the friend class that
 * reaches the keys' decoded polynomials. Each key holds its encoded bytes next to those
 * polynomials, and the two must describe the same key, because the hashes use the bytes and the
 * arithmetic uses the polynomials. Decapsulation runs decrypt and then the same encrypt that
 * encapsulation runs, so a change to encrypt affects both sides.
 */
#include "proto/mlkem768.hpp"

#include <algorithm>

#include <openssl/rand.h>

#include "proto/sha3.hpp"

namespace zq::proto::mlkem768 {

using mlkem::Poly;

namespace {

constexpr std::size_t T_BYTES = 384 * K;  // ByteEncode_12 of a vector of K polynomials
constexpr std::size_t U_BYTES = 320 * K;  // ciphertext part c1

template <std::size_t N>
void wipe_polys(std::array<Poly, N>& polys) {
  wipe(std::span(reinterpret_cast<std::uint8_t*>(polys.data()), sizeof(polys)));
}

// Wipes a set of polynomials and buffers when a K-PKE step leaves, whichever way it leaves.
template <std::size_t N>
struct PolyScratch {
  std::array<Poly, N> p;
  ~PolyScratch() { wipe_polys(p); }
};

// One encoded polynomial takes 384 bytes, 256 coefficients of 12 bits. Callers check the total
// length first, since neither subspan nor first has to.
std::span<const std::uint8_t, 384> chunk384(ByteView bytes, std::size_t i) {
  return bytes.subspan(384 * i).first<384>();
}

}  // namespace

// The K-PKE steps, with access to the keys' decoded parts.
class Kem {
 public:
  // The column goes to the sampler before the row: entry (1, 2) lands at index 5 and is hashed
  // with the bytes 2, 1. Swapping them would build the transposed matrix, and the keys would no
  // longer work with other implementations.
  static void expand_matrix(EncapsKey& ek, std::span<const std::uint8_t, 32> rho) {
    for (int i = 0; i < K; ++i) {
      for (int j = 0; j < K; ++j) {
        mlkem::sample_ntt(ek.a_hat_[i * K + j], rho, static_cast<std::uint8_t>(j),
                          static_cast<std::uint8_t>(i));
      }
    }
  }

  static std::optional<EncapsKey> decode_encaps(ByteView bytes) {
    if (bytes.size() != ENCAPS_KEY_SIZE) return std::nullopt;
    EncapsKey ek;
    std::copy(bytes.begin(), bytes.end(), ek.bytes_.begin());
    bool in_range = true;
    for (int i = 0; i < K; ++i) in_range &= mlkem::decode12(ek.t_hat_[i], chunk384(bytes, i));
    if (!in_range) return std::nullopt;
    expand_matrix(ek, bytes.subspan(T_BYTES).first<32>());
    ek.hash_ = sha3_256({bytes});
    return ek;
  }

  static std::optional<DecapsKey> decode_decaps(ByteView bytes) {
    if (bytes.size() != DECAPS_KEY_SIZE) return std::nullopt;
    // The encoding has s_hat at 0, ek at 1152, H(ek) at 2336 and z at 2368. Decoding the embedded
    // ek also expands its matrix, which decapsulate needs to re-encrypt.
    auto ek = decode_encaps(bytes.subspan(T_BYTES, ENCAPS_KEY_SIZE));
    if (!ek) return std::nullopt;
    const ByteView hash = bytes.subspan(T_BYTES + ENCAPS_KEY_SIZE, 32);
    if (CRYPTO_memcmp(hash.data(), ek->hash_.data(), 32) != 0) return std::nullopt;
    DecapsKey dk;
    std::copy(bytes.begin(), bytes.end(), dk.bytes_.data());
    dk.ek_ = *ek;
    bool in_range = true;
    for (int i = 0; i < K; ++i) in_range &= mlkem::decode12(dk.s_hat_[i], chunk384(bytes, i));
    if (!in_range) return std::nullopt;
    std::copy_n(bytes.data() + DECAPS_KEY_SIZE - 32, 32, dk.z_.data());
    return dk;
  }

  // K-PKE.KeyGen (Algorithm 13) and ML-KEM.KeyGen_internal (Algorithm 16).
  static KeyPair generate(const Seed& d, const Seed& z) {
    // The byte 3 is hashed after d, so the same seed gives unrelated keys under another parameter
    // set.
    const std::uint8_t k[1] = {K};
    Secret<64> g;
    auto digest = sha3_512({d.span(), k});
    std::copy(digest.begin(), digest.end(), g.data());
    wipe(digest);
    const auto rho = std::span<const std::uint8_t>(g.data(), 32).first<32>();
    const auto sigma = std::span<const std::uint8_t>(g.data() + 32, 32).first<32>();

    EncapsKey ek;
    expand_matrix(ek, rho);
    DecapsKey dk;
    PolyScratch<K> e;
    // s takes nonces 0 to 2 and e takes 3 to 5; a repeated nonce would give two polynomials the
    // same noise.
    std::uint8_t nonce = 0;
    for (int i = 0; i < K; ++i) mlkem::sample_noise(dk.s_hat_[i], sigma, nonce++);
    for (int i = 0; i < K; ++i) mlkem::sample_noise(e.p[i], sigma, nonce++);
    for (int i = 0; i < K; ++i) {
      mlkem::ntt(dk.s_hat_[i]);
      mlkem::ntt(e.p[i]);
    }
    for (int i = 0; i < K; ++i) {
      Poly& t = ek.t_hat_[i];
      mlkem::multiply_accumulate(t, std::span(ek.a_hat_).subspan(i * K, K), dk.s_hat_);
      // The product carries a factor R^-1 from Montgomery multiplication. It must be cancelled
      // before e is added, or e would be at a different scale from A * s.
      mlkem::to_montgomery(t);
      mlkem::add(t, e.p[i]);
      mlkem::reduce(t);
      mlkem::encode12(t, std::span(ek.bytes_).subspan(384 * i).first<384>());
      // Keep the decoded key canonical, exactly as decoding the bytes would give it.
      mlkem::decode12(t, std::span<const std::uint8_t>(ek.bytes_).subspan(384 * i).first<384>());
    }
    std::copy(rho.begin(), rho.end(), ek.bytes_.begin() + T_BYTES);
    ek.hash_ = sha3_256({ek.bytes_});

    std::uint8_t* out = dk.bytes_.data();
    for (int i = 0; i < K; ++i) {
      mlkem::encode12(dk.s_hat_[i], std::span(out + 384 * i, 384).first<384>());
      mlkem::decode12(dk.s_hat_[i], std::span<const std::uint8_t>(out + 384 * i, 384).first<384>());
    }
    std::copy(ek.bytes_.begin(), ek.bytes_.end(), out + T_BYTES);
    std::copy(ek.hash_.begin(), ek.hash_.end(), out + T_BYTES + ENCAPS_KEY_SIZE);
    std::copy_n(z.data(), 32, out + T_BYTES + ENCAPS_KEY_SIZE + 32);
    dk.z_ = z;
    dk.ek_ = ek;
    return KeyPair{ek, dk};
  }

  // K-PKE.Encrypt (Algorithm 14).
  static void encrypt(const EncapsKey& ek, std::span<const std::uint8_t, 32> message,
                      std::span<const std::uint8_t, 32> randomness,
                      std::span<std::uint8_t, CIPHERTEXT_SIZE> out) {
    PolyScratch<K> y;
    PolyScratch<K> u;
    PolyScratch<4> work;  // e2, the message, v and one product
    // One counter runs through y (0 to 2), e1 (3 to 5) and e2 (6). The order is fixed, because
    // decapsulate must get identical polynomials from the same randomness.
    std::uint8_t nonce = 0;
    for (int i = 0; i < K; ++i) mlkem::sample_noise(y.p[i], randomness, nonce++);
    for (int i = 0; i < K; ++i)
      mlkem::sample_noise(u.p[i], randomness, nonce++);  // e1, added below
    Poly& e2 = work.p[0];
    mlkem::sample_noise(e2, randomness, nonce++);
    for (int i = 0; i < K; ++i) mlkem::ntt(y.p[i]);

    // u = NTT^-1(A^T * y) + e1, column i of A giving row i of A^T.
    for (int i = 0; i < K; ++i) {
      Poly& product = work.p[3];
      // No to_montgomery is needed here: the final factor in inverse_ntt also removes the R^-1
      // that the product carries. e1 is never transformed, so it can be added only after the
      // inverse.
      mlkem::multiply_accumulate_column(product, ek.a_hat_, K, i, y.p);
      mlkem::inverse_ntt(product);
      mlkem::add(u.p[i], product);
      mlkem::reduce(u.p[i]);
      mlkem::compress10(u.p[i], out.subspan(320 * i).first<320>());
    }
    // v = NTT^-1(t^T * y) + e2 + Decompress_1(m)
    Poly& mu = work.p[1];
    Poly& v = work.p[2];
    mlkem::from_message(mu, message);
    mlkem::multiply_accumulate(v, ek.t_hat_, y.p);
    mlkem::inverse_ntt(v);
    mlkem::add(v, e2);
    mlkem::add(v, mu);
    mlkem::reduce(v);
    mlkem::compress4(v, out.subspan(U_BYTES).first<128>());
  }

  // K-PKE.Decrypt (Algorithm 15).
  static void decrypt(const DecapsKey& dk,
                      std::span<const std::uint8_t, CIPHERTEXT_SIZE> ciphertext,
                      std::span<std::uint8_t, 32> message) {
    PolyScratch<K> u;
    PolyScratch<2> work;
    for (int i = 0; i < K; ++i) {
      mlkem::decompress10(u.p[i], ciphertext.subspan(320 * i).first<320>());
      mlkem::ntt(u.p[i]);
    }
    Poly& v = work.p[0];
    Poly& w = work.p[1];
    mlkem::decompress4(v, ciphertext.subspan(U_BYTES).first<128>());
    mlkem::multiply_accumulate(w, dk.s_hat_, u.p);
    mlkem::inverse_ntt(w);
    // v - s * u leaves the encoded message plus small noise, which to_message rounds away. v was
    // never in the NTT domain, so w has to leave it first.
    mlkem::subtract(v, w);
    mlkem::reduce(v);
    mlkem::to_message(v, message);
  }

  static const Secret<32>& z(const DecapsKey& dk) { return dk.z_; }
  static void wipe_key(DecapsKey& dk) { wipe_polys(dk.s_hat_); }
};

std::optional<EncapsKey> EncapsKey::decode(ByteView bytes) { return Kem::decode_encaps(bytes); }

std::optional<DecapsKey> DecapsKey::decode(ByteView bytes) { return Kem::decode_decaps(bytes); }

DecapsKey::~DecapsKey() { Kem::wipe_key(*this); }

KeyPair generate_key_pair(const Seed& d, const Seed& z) { return Kem::generate(d, z); }

Result<KeyPair> generate_key_pair() {
  Seed d;
  Seed z;
  // RAND_bytes reports success only as 1, so 0 and negative results both count as failure, and no
  // key is derived from a seed that was not filled.
  if (RAND_bytes(d.data(), static_cast<int>(d.size())) != 1 ||
      RAND_bytes(z.data(), static_cast<int>(z.size())) != 1) {
    return other_error("random source failed");
  }
  return Kem::generate(d, z);
}

// ML-KEM.Encaps_internal (Algorithm 17): (K, r) = G(m || H(ek)), c = K-PKE.Encrypt(ek, m, r).
Encapsulation encapsulate(const EncapsKey& key, const Seed& m) {
  // The first 32 bytes become the shared secret, the last 32 the encryption randomness. Hashing
  // H(ek) in ties both to this key.
  Secret<64> kr;
  auto digest = sha3_512({m.span(), key.hash()});
  std::copy(digest.begin(), digest.end(), kr.data());
  wipe(digest);
  Encapsulation result;
  Kem::encrypt(key, m.span(), std::span<const std::uint8_t>(kr.data() + 32, 32).first<32>(),
               result.ciphertext);
  std::copy_n(kr.data(), 32, result.shared_secret.data());
  return result;
}

// ML-KEM.Decaps_internal (Algorithm 18) with implicit rejection.
SharedSecret decapsulate(const DecapsKey& key,
                         std::span<const std::uint8_t, CIPHERTEXT_SIZE> ciphertext) {
  Seed message;
  Kem::decrypt(key, ciphertext, message.span());

  Secret<64> kr;
  auto digest = sha3_512({message.span(), key.encaps_key().hash()});
  std::copy(digest.begin(), digest.end(), kr.data());
  wipe(digest);

  SharedSecret rejected;
  // Computed for valid ciphertexts too, so that the work done does not show the outcome. It
  // depends only on z and the ciphertext, so repeating a bad ciphertext gives the same secret
  // again.
  shake256({Kem::z(key).span(), ciphertext}, rejected.span());

  Ciphertext again;
  Kem::encrypt(key.encaps_key(), message.span(),
               std::span<const std::uint8_t>(kr.data() + 32, 32).first<32>(), again);

  // mask = 0xff when the ciphertexts are equal, 0 otherwise, without a branch on the comparison.
  std::uint8_t difference = 0;
  // Runs over the full length with no early exit, so the time does not tell where the first
  // mismatch lies.
  for (std::size_t i = 0; i < CIPHERTEXT_SIZE; ++i)
    difference |= static_cast<std::uint8_t>(ciphertext[i] ^ again[i]);
  // No difference gives 0 - 1 = 0xffffffff, shifted to 0x00ffffff, whose low byte is 0xff. A
  // difference of 5 gives 4 >> 8 = 0, as does any other nonzero byte.
  std::uint32_t mask32 = (static_cast<std::uint32_t>(difference) - 1) >> 8;
  __asm__("" : "+r"(mask32));  // keeps the compiler from turning the select into a branch
  const auto mask = static_cast<std::uint8_t>(mask32);

  SharedSecret result;
  for (std::size_t i = 0; i < SHARED_SECRET_SIZE; ++i) {
    result[i] = static_cast<std::uint8_t>((kr[i] & mask) | (rejected[i] & ~mask));
  }
  wipe(again);
  return result;
}

}  // namespace zq::proto::mlkem768
