#pragma once
// Named header fields: where each field sits in its header and how wide it is, written once per
// header (ip.hpp, tcp.hpp, udp.hpp) and used alike by the parsers, the emitters and the code that
// edits packets in place. Multi-byte fields are big-endian. Callers have checked the lengths.

#include <cstddef>
#include <cstdint>

#include "runtime/byte_order.hpp"
#include "runtime/bytes.hpp"

namespace rivlet::wire {

// A whole integer field of type T at byte `at`.
template <class T>
struct Field {
  std::size_t at;

  T get(zq::ByteView b) const { return zq::load_be<T>(b, at); }
  void put(zq::MutableByteView b, T v) const { zq::store_be<T>(b, at, v); }
};

// `width` bits at `shift` (counted from the least significant bit) of the integer of type T at
// byte `at`. Writing one leaves the other bits of that integer as they are.
template <class T>
struct BitField {
  std::size_t at;
  unsigned shift;
  unsigned width;

  constexpr T mask() const { return static_cast<T>(((std::uint64_t{1} << width) - 1) << shift); }
  T get(zq::ByteView b) const { return static_cast<T>((zq::load_be<T>(b, at) & mask()) >> shift); }
  void put(zq::MutableByteView b, T v) const {
    const T word = zq::load_be<T>(b, at);
    zq::store_be<T>(b, at, static_cast<T>((word & ~mask()) | ((v << shift) & mask())));
  }
};

// `len` bytes from byte `at` (addresses).
struct ByteRange {
  std::size_t at;
  std::size_t len;

  zq::ByteView in(zq::ByteView b) const { return b.subspan(at, len); }
  zq::MutableByteView in(zq::MutableByteView b) const { return b.subspan(at, len); }
};

}  // namespace rivlet::wire
