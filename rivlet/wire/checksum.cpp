/*
 * Gathers the Internet checksum of several pieces in one 64-bit sum, which is folded to 16 bits
 * and complemented only at the end.
 */
#include "rivlet/wire/checksum.hpp"

#include <bit>
#include <cstring>

namespace rivlet::wire {

namespace {

std::uint16_t to_memory_order(std::uint16_t host) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(host);
  return host;
}

}  // namespace

Checksum& Checksum::add(zq::ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t sum = sum_;
  // Four 32-bit words per round; the carries collect in the upper half of the 64-bit sum.
  while (n >= 16) {
    std::uint32_t w[4];
    std::memcpy(w, p, 16);
    // A 32-bit word may stand for its two 16-bit halves because 65536 leaves remainder 1 modulo
    // 65535, so folding gives the same result.
    sum += std::uint64_t{w[0]} + w[1] + w[2] + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd byte is the high byte of a word padded with zero.
    std::uint8_t last[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  sum_ = sum;
  return *this;
}

Checksum& Checksum::add_u16(std::uint16_t value) {
  // The sum holds words as they lie in memory, so on a little-endian machine 17 is added as
  // 0x1100.
  sum_ += to_memory_order(value);
  return *this;
}

Checksum& Checksum::add_pseudo_header(const IpAddress& src, const IpAddress& dst,
                                      std::uint8_t protocol, std::uint32_t length) {
  add(src.bytes());
  add(dst.bytes());
  // A length below 65536 adds zero here, so the same steps serve IPv4 and IPv6.
  add_u16(static_cast<std::uint16_t>(length >> 16));
  add_u16(static_cast<std::uint16_t>(length));
  add_u16(protocol);
  return *this;
}

std::uint16_t Checksum::finish() const {
  std::uint64_t s = sum_;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return to_memory_order(static_cast<std::uint16_t>(~s & 0xFFFF));
}

std::uint16_t checksum(zq::ByteView bytes) { return Checksum().add(bytes).finish(); }

}  // namespace rivlet::wire
