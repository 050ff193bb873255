#pragma once
// Randomness: the system source for key material and identifiers, and a fast per-thread
// generator for jitter, random orders and sequence numbers (not for secrets).

#include <cstddef>
#include <cstdint>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::rt {

// Fills `out` from the kernel's random source (getrandom(2)). Fails only if the kernel does.
Status fill_random(MutableByteView out);
// n bytes from the kernel's random source.
Result<Bytes> random_bytes(std::size_t n);
// 64 bits from the kernel's random source; should that fail, from the thread's generator.
std::uint64_t random_u64();

// xoshiro256** seeded through splitmix64. Not thread-safe: use one per thread (thread_rng()).
class FastRng {
 public:
  explicit FastRng(std::uint64_t seed);

  std::uint64_t next();
  // Uniform in [0, n); n == 0 gives 0.
  std::uint64_t below(std::uint64_t n);
  // Uniform in [0, 1).
  double unit();
  void reseed(std::uint64_t seed);

 private:
  std::uint64_t s_[4];
};

// The calling thread's generator, seeded from the kernel's source on first use. Tests that need
// a fixed sequence reseed it on their own thread.
FastRng& thread_rng();

}  // namespace zq::rt
