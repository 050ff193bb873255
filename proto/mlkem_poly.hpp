#pragma once
// Polynomial arithmetic of ML-KEM (FIPS 203, sections 4.2 and 4.3) over Z_q[X]/(X^256 + 1),
// q = 3329, with 16-bit coefficients.
//
// Products use Montgomery reduction (R = 2^16) and sums Barrett reduction, so no step divides or
// branches on a coefficient. Coefficients are kept small but not canonical between steps; the
// encoders map them into [0, q) first. Polynomials "in the NTT domain" hold the 128 degree-one
// residues of FIPS 203 Algorithm 9 as consecutive coefficient pairs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zq::proto::mlkem {

inline constexpr int N = 256;
inline constexpr int Q = 3329;

struct Poly {
  std::array<std::int16_t, N> c;
};

// Forward NTT (FIPS 203 Algorithm 9); the output is reduced to |c| < q.
void ntt(Poly& p);
// Inverse NTT (FIPS 203 Algorithm 10) that also multiplies by R, undoing the R^-1 that
// `multiply_accumulate` leaves behind.
void inverse_ntt(Poly& p);
// r = sum of a[i] * b[i] in the NTT domain (FIPS 203 Algorithm 11), times R^-1, reduced.
void multiply_accumulate(Poly& r, std::span<const Poly> a, std::span<const Poly> b);
// Same for a column of a matrix stored row by row: sum over i of a[i * stride + column] * b[i].
void multiply_accumulate_column(Poly& r, std::span<const Poly> a, std::size_t stride,
                                std::size_t column, std::span<const Poly> b);
void to_montgomery(Poly& p);
void reduce(Poly& p);
void add(Poly& r, const Poly& a);
void subtract(Poly& r, const Poly& a);  // r = r - a

// SamplePolyCBD with eta = 2 (FIPS 203 Algorithm 8) from 128 bytes.
void sample_cbd2(Poly& p, std::span<const std::uint8_t, 128> bytes);
// SampleNTT's rejection step (FIPS 203 Algorithm 7): fills coefficients from `filled` on with the
// 12-bit values of `bytes` (whole triples only) that are below q; returns the new fill count.
int sample_uniform(Poly& p, int filled, std::span<const std::uint8_t> bytes);

// SampleNTT(rho || j || i) (FIPS 203 Algorithm 7) over SHAKE128. It first takes
// `initial_blocks` blocks of the stream and, should they not give 256 values, longer prefixes.
void sample_ntt(Poly& p, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i,
                std::size_t initial_blocks = 4);
// PRF_2(seed, nonce) = SHAKE256(seed || nonce) of 128 bytes, then SamplePolyCBD with eta = 2.
void sample_noise(Poly& p, std::span<const std::uint8_t, 32> seed, std::uint8_t nonce);

// ByteEncode_12 / ByteDecode_12 (FIPS 203 Algorithms 5, 6). Decoding reports whether every value
// was below q: the modulus check of an encapsulation key.
void encode12(const Poly& p, std::span<std::uint8_t, 384> out);
bool decode12(Poly& p, std::span<const std::uint8_t, 384> in);

// Compress_d then ByteEncode_d, and ByteDecode_d then Decompress_d, for d = 10 and d = 4.
void compress10(const Poly& p, std::span<std::uint8_t, 320> out);
void decompress10(Poly& p, std::span<const std::uint8_t, 320> in);
void compress4(const Poly& p, std::span<std::uint8_t, 128> out);
void decompress4(Poly& p, std::span<const std::uint8_t, 128> in);

// Decompress_1(ByteDecode_1(m)) and ByteEncode_1(Compress_1(p)), without branches on the bits.
void from_message(Poly& p, std::span<const std::uint8_t, 32> message);
void to_message(const Poly& p, std::span<std::uint8_t, 32> message);

}  // namespace zq::proto::mlkem
