#pragma once
// Big-endian (network order) integers in byte buffers, for every wire format of the code base.
// Callers have checked the lengths; a read past the view is caught by the checked builds.

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "runtime/bytes.hpp"

namespace zq {

template <std::unsigned_integral T>
T load_be(ByteView b, std::size_t at = 0) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b[at + i]);
  return v;
}

template <std::unsigned_integral T>
void store_be(MutableByteView b, std::size_t at, T v) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    b[at + i] = static_cast<std::uint8_t>(v);
    v = static_cast<T>(v >> 8);
  }
}

// Appends `v` to `out`.
template <std::unsigned_integral T>
void append_be(Bytes& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_be<T>(out, at, v);
}

inline std::uint16_t load_be16(ByteView b, std::size_t at = 0) {
  return load_be<std::uint16_t>(b, at);
}
inline std::uint32_t load_be32(ByteView b, std::size_t at = 0) {
  return load_be<std::uint32_t>(b, at);
}
inline std::uint64_t load_be64(ByteView b, std::size_t at = 0) {
  return load_be<std::uint64_t>(b, at);
}
inline void store_be16(MutableByteView b, std::size_t at, std::uint16_t v) { store_be(b, at, v); }
inline void store_be32(MutableByteView b, std::size_t at, std::uint32_t v) { store_be(b, at, v); }

}  // namespace zq
