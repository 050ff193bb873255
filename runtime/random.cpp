/*
 * Loops over getrandom for kernel bytes and steps a four-word generator in user space for cheap
 * draws. The two meet in both directions: random_u64 falls back to thread_rng when fill_random
 * fails, and thread_rng takes its first seed from fill_random. Each thread has its own instance
 * there, so no lock is taken.
 */
#include "runtime/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zq::rt {

Status fill_random(MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since building the message may change errno.
      int err = errno;
      return other_error(std::string("getrandom: ") + std::strerror(err) + " (os error " +
                         std::to_string(err) + ")");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  if (auto st = fill_random(out); !st) return st.error();
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (fill_random(MutableByteView(reinterpret_cast<std::uint8_t*>(&v), sizeof v))) return v;
  return thread_rng().next();
}

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

FastRng::FastRng(std::uint64_t seed) { reseed(seed); }

void FastRng::reseed(std::uint64_t seed) {
  // splitmix64 advances `seed` by reference, so the four words differ and are never all zero, a
  // state next() could not leave.
  for (auto& s : s_) s = splitmix64(seed);
}

std::uint64_t FastRng::next() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::uint64_t FastRng::below(std::uint64_t n) {
  if (n == 0) return 0;
  // Lemire's multiply-shift with rejection: unbiased.
  for (;;) {
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    auto low = static_cast<std::uint64_t>(m);
    // (-n) % n is 2^64 mod n: for n = 6 it is 4, so low values 0 to 3 are redrawn. Testing low >=
    // n first usually skips the division.
    if (low >= n || low >= (-n) % n) return static_cast<std::uint64_t>(m >> 64);
  }
}

// Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53.
double FastRng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

FastRng& thread_rng() {
  thread_local FastRng rng([] {
    std::uint64_t seed = 0;
    if (!fill_random(MutableByteView(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed)))
      seed = reinterpret_cast<std::uintptr_t>(&seed) ^ 0x5851f42d4c957f2dULL;
    return seed;
  }());
  return rng;
}

}  // namespace zq::rt
