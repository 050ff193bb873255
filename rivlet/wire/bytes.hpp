/*
 * Reads and writes integers one byte at a time, most significant byte first, so neither the
 * machine's byte order nor the alignment of `at` matters.
 */
#pragma once
// Big-endian field access for the wire code. Callers have checked the lengths.

#include <cstdint>

#include "runtime/bytes.hpp"

namespace rivlet::wire {

// Bytes 0x01 0xBB give 443.
inline std::uint16_t get_u16(zq::ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get_u32(zq::ByteView b, std::size_t at) {
  // Widened before shifting, since 0x80 or more shifted by 24 would not fit a signed int.
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
         (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
inline void put_u16(zq::MutableByteView b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(zq::MutableByteView b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace rivlet::wire
