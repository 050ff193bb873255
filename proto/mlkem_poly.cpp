/*
 * Does the arithmetic of ML-KEM on polynomials of 256 coefficients modulo q = 3329, samples them
 * from SHAKE output and packs them into bytes. Coefficients are signed 16-bit values that may
 * leave [0, q) between steps; add and subtract do not reduce, so their caller has to keep the sums
 * in range. Products are formed between polynomials in the NTT domain. They carry a factor R^-1,
 * with R = 2^16, which inverse_ntt removes on the way back and to_montgomery removes for a result
 * that stays in the domain.
 */
#include "proto/mlkem_poly.hpp"

#include "proto/secret.hpp"
#include "proto/sha3.hpp"

namespace zq::proto::mlkem {
namespace {

constexpr std::int16_t QINV = -3327;           // q^-1 mod 2^16
constexpr std::int16_t MONT_SQUARED = 1353;    // R^2 mod q
constexpr std::int16_t INV_NTT_FACTOR = 1441;  // R^2 / 128 mod q

// zeta = 17 raised to the bit-reversed 7-bit index, in Montgomery form, centred around 0.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> zetas{};
  for (int i = 0; i < 128; ++i) {
    int reversed = 0;
    // Reverses the 7 bits: index 1 becomes 64, and 17^64 = 1729 mod q. Times 2^16 that is 2571,
    // centred to -758, the value asserted below.
    for (int bit = 0; bit < 7; ++bit) {
      if ((i >> bit) & 1) reversed |= 1 << (6 - bit);
    }
    std::int64_t value = 1;
    for (int e = 0; e < reversed; ++e) value = value * 17 % Q;
    value = value * 65536 % Q;
    if (value > Q / 2) value -= Q;
    zetas[i] = static_cast<std::int16_t>(value);
  }
  return zetas;
}
constexpr std::array<std::int16_t, 128> ZETAS = make_zetas();
static_assert(ZETAS[0] == -1044 && ZETAS[1] == -758);

// a * R^-1 mod q, in (-q, q), for |a| < q * 2^15.
inline std::int16_t montgomery_reduce(std::int32_t a) {
  // t is picked so that a - t * q is a multiple of 2^16 and the shift loses nothing. For a = 1, t
  // is -3327 and 1 + 3327 * 3329 = 169 * 2^16, so the result is 169.
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * QINV);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * Q) >> 16);
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrett_reduce(std::int16_t a) {
  // v is 2^26 / q rounded, 20159, so t is a / q rounded to nearest. For a = 3000, t is 1 and the
  // result is -329.
  constexpr std::int32_t v = ((1 << 26) + Q / 2) / Q;
  const auto t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * Q);
}

// The result is a * b * R^-1. With one factor in Montgomery form, as the zetas are, it is the
// plain product.
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// Maps a coefficient in (-q, q) to [0, q).
inline std::uint16_t canonical(std::int16_t a) {
  a = barrett_reduce(a);
  return static_cast<std::uint16_t>(a + ((a >> 15) & Q));
}

// One product of degree-one residues modulo X^2 - zeta.
inline void basemul(std::int16_t r[2], const std::int16_t a[2], const std::int16_t b[2],
                    std::int16_t zeta) {
  r[0] = fqmul(fqmul(a[1], b[1]), zeta);
  r[0] = static_cast<std::int16_t>(r[0] + fqmul(a[0], b[0]));
  r[1] = static_cast<std::int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}

// Adds without reducing. Each call can add up to 2(q - 1) = 6656 to a coefficient's size, so from
// zero four products fit in 16 bits and a fifth could overflow; ML-KEM-768 sums three.
void basemul_add(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < N / 4; ++i) {
    std::int16_t t[2];
    basemul(t, &a.c[4 * i], &b.c[4 * i], ZETAS[64 + i]);
    r.c[4 * i] = static_cast<std::int16_t>(r.c[4 * i] + t[0]);
    r.c[4 * i + 1] = static_cast<std::int16_t>(r.c[4 * i + 1] + t[1]);
    basemul(t, &a.c[4 * i + 2], &b.c[4 * i + 2], static_cast<std::int16_t>(-ZETAS[64 + i]));
    r.c[4 * i + 2] = static_cast<std::int16_t>(r.c[4 * i + 2] + t[0]);
    r.c[4 * i + 3] = static_cast<std::int16_t>(r.c[4 * i + 3] + t[1]);
  }
}

}  // namespace

void ntt(Poly& p) {
  auto& r = p.c;
  int k = 1;
  // Stops at pairs because q has 256th roots of unity but no 512th. Each of the seven layers adds
  // less than q to a coefficient's size, so input in (-q, q) stays below 8q = 26632 and one reduce
  // at the end is enough.
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const std::int16_t zeta = ZETAS[k++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  reduce(p);
}

void inverse_ntt(Poly& p) {
  auto& r = p.c;
  // Going back through the table gives the negated inverses of the forward factors, since 17^128 =
  // -1 mod q. The difference below is r[j + len] minus r[j] to cancel that sign.
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const std::int16_t zeta = ZETAS[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  // Divides out the factor 128 that seven unscaled layers build up, and multiplies by R to cancel
  // the R^-1 of a preceding product.
  for (auto& c : r) c = fqmul(c, INV_NTT_FACTOR);
}

void multiply_accumulate(Poly& r, std::span<const Poly> a, std::span<const Poly> b) {
  // Clearing r first means it must not be one of the inputs. a sets the number of terms, and b
  // must be at least as long.
  r.c.fill(0);
  for (std::size_t i = 0; i < a.size(); ++i) basemul_add(r, a[i], b[i]);
  reduce(r);
}

void multiply_accumulate_column(Poly& r, std::span<const Poly> a, std::size_t stride,
                                std::size_t column, std::span<const Poly> b) {
  r.c.fill(0);
  // With stride 3, column 1 reads entries 1, 4 and 7, which is row 1 of the transposed matrix,
  // without building it.
  for (std::size_t i = 0; i < b.size(); ++i) basemul_add(r, a[i * stride + column], b[i]);
  reduce(r);
}

void to_montgomery(Poly& p) {
  for (auto& c : p.c) c = montgomery_reduce(static_cast<std::int32_t>(c) * MONT_SQUARED);
}

void reduce(Poly& p) {
  for (auto& c : p.c) c = barrett_reduce(c);
}

void add(Poly& r, const Poly& a) {
  for (int i = 0; i < N; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void subtract(Poly& r, const Poly& a) {
  for (int i = 0; i < N; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] - a.c[i]);
}

void sample_cbd2(Poly& p, std::span<const std::uint8_t, 128> bytes) {
  for (int i = 0; i < N / 8; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(bytes[4 * i]) |
                            static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                            static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                            static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    // Each 2-bit field of d holds the sum of two adjacent bits of t.
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    // Each coefficient uses 4 bits and lies in [-2, 2]: bits 0 to 3 of t set to 1, 1, 1, 0 give a
    // = 2, b = 1 and the coefficient 1.
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

int sample_uniform(Poly& p, int filled, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 3 <= bytes.size() && filled < N; i += 3) {
    const auto d1 = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] & 0x0f) << 8);
    const auto d2 = static_cast<std::uint16_t>(bytes[i + 1] >> 4 | bytes[i + 2] << 4);
    // The matrix is public: branching on its values leaks nothing.
    if (d1 < Q) p.c[filled++] = static_cast<std::int16_t>(d1);
    // d1 may have filled the last slot, so the bound is checked again. Values from q up are
    // dropped, not reduced, to keep the result uniform.
    if (d2 < Q && filled < N) p.c[filled++] = static_cast<std::int16_t>(d2);
  }
  return filled;
}

void sample_ntt(Poly& p, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i,
                std::size_t initial_blocks) {
  constexpr std::size_t BLOCK = 168;  // SHAKE128 rate; a multiple of 3, so no triple is ever split
  const std::uint8_t index[2] = {j, i};
  Shake128Stream stream({rho, index});
  std::size_t length = initial_blocks * BLOCK;
  std::size_t used = 0;
  int filled = 0;
  for (;;) {
    // Each round asks for twice the length and skips the part already used: 3 blocks give bytes 0
    // to 503, the next round 504 to 1007. initial_blocks must be at least 1, since doubling 0
    // never grows.
    const ByteView bytes = stream.prefix(length);
    filled = sample_uniform(p, filled, bytes.subspan(used));
    if (filled == N) return;
    used = length;
    length *= 2;
  }
}

void sample_noise(Poly& p, std::span<const std::uint8_t, 32> seed, std::uint8_t nonce) {
  std::array<std::uint8_t, 128> bytes;
  const std::uint8_t b[1] = {nonce};
  shake256({seed, b}, bytes);
  sample_cbd2(p, bytes);
  wipe(bytes);
}

void encode12(const Poly& p, std::span<std::uint8_t, 384> out) {
  for (int i = 0; i < N / 2; ++i) {
    // Two 12-bit values fill three bytes, low bits first: -1 and 1 become 0xd00 and 0x001 and are
    // written as 00 1d 00.
    const std::uint16_t a = canonical(p.c[2 * i]);
    const std::uint16_t b = canonical(p.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>(a >> 8 | b << 4);
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

bool decode12(Poly& p, std::span<const std::uint8_t, 384> in) {
  std::uint16_t too_large = 0;
  for (int i = 0; i < N / 2; ++i) {
    const auto a = static_cast<std::uint16_t>(in[3 * i] | (in[3 * i + 1] & 0x0f) << 8);
    const auto b = static_cast<std::uint16_t>(in[3 * i + 1] >> 4 | in[3 * i + 2] << 4);
    // (q - 1 - x) has its top bit set exactly when x >= q; collected without branching, since
    // a secret key is decoded here too.
    too_large |= static_cast<std::uint16_t>((Q - 1 - a) | (Q - 1 - b));
    p.c[2 * i] = static_cast<std::int16_t>(a);
    p.c[2 * i + 1] = static_cast<std::int16_t>(b);
  }
  // p has been filled even when this is false, so the caller must discard it.
  return (too_large & 0x8000) == 0;
}

void compress10(const Poly& p, std::span<std::uint8_t, 320> out) {
  for (int i = 0; i < N / 4; ++i) {
    std::uint16_t t[4];
    for (int j = 0; j < 4; ++j) {
      const std::uint32_t x = canonical(p.c[4 * i + j]);
      // Rounds 1024 * x / q to nearest. The mask wraps the top: 3328 rounds to 1024, which becomes
      // 0, its neighbour modulo q.
      t[j] = static_cast<std::uint16_t>(((x << 10) + Q / 2) / Q & 0x3ff);
    }
    out[5 * i] = static_cast<std::uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<std::uint8_t>(t[0] >> 8 | t[1] << 2);
    out[5 * i + 2] = static_cast<std::uint8_t>(t[1] >> 6 | t[2] << 4);
    out[5 * i + 3] = static_cast<std::uint8_t>(t[2] >> 4 | t[3] << 6);
    out[5 * i + 4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void decompress10(Poly& p, std::span<const std::uint8_t, 320> in) {
  for (int i = 0; i < N / 4; ++i) {
    const std::uint8_t* b = &in[5 * i];
    const std::uint16_t t[4] = {
        static_cast<std::uint16_t>((b[0] | b[1] << 8) & 0x3ff),
        static_cast<std::uint16_t>((b[1] >> 2 | b[2] << 6) & 0x3ff),
        static_cast<std::uint16_t>((b[2] >> 4 | b[3] << 4) & 0x3ff),
        static_cast<std::uint16_t>((b[3] >> 6 | b[4] << 2) & 0x3ff),
    };
    for (int j = 0; j < 4; ++j) {
      p.c[4 * i + j] =
          static_cast<std::int16_t>((static_cast<std::uint32_t>(t[j]) * Q + 512) >> 10);
    }
  }
}

void compress4(const Poly& p, std::span<std::uint8_t, 128> out) {
  for (int i = 0; i < N / 2; ++i) {
    const std::uint32_t a = canonical(p.c[2 * i]);
    const std::uint32_t b = canonical(p.c[2 * i + 1]);
    const std::uint32_t ta = ((a << 4) + Q / 2) / Q & 0x0f;
    const std::uint32_t tb = ((b << 4) + Q / 2) / Q & 0x0f;
    out[i] = static_cast<std::uint8_t>(ta | tb << 4);
  }
}

void decompress4(Poly& p, std::span<const std::uint8_t, 128> in) {
  for (int i = 0; i < N / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>((static_cast<std::uint32_t>(in[i] & 0x0f) * Q + 8) >> 4);
    p.c[2 * i + 1] =
        static_cast<std::int16_t>((static_cast<std::uint32_t>(in[i] >> 4) * Q + 8) >> 4);
  }
}

void from_message(Poly& p, std::span<const std::uint8_t, 32> message) {
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      const auto mask =
          static_cast<std::int16_t>(-static_cast<std::int16_t>((message[i] >> j) & 1));
      // A set bit becomes 1665, as far from 0 as possible modulo q, which leaves the most room for
      // noise.
      p.c[8 * i + j] = static_cast<std::int16_t>(mask & ((Q + 1) / 2));
    }
  }
}

void to_message(const Poly& p, std::span<std::uint8_t, 32> message) {
  for (int i = 0; i < 32; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      const std::uint32_t x = canonical(p.c[8 * i + j]);
      // Gives 1 for x from 833 to 2496, the values nearer to q / 2 than to 0 modulo q, and 0
      // otherwise.
      byte = static_cast<std::uint8_t>(byte | (((x << 1) + Q / 2) / Q & 1) << j);
    }
    message[i] = byte;
  }
}

}  // namespace zq::proto::mlkem
