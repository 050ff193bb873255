#pragma once
// The SHA-3 family as ML-KEM uses it (FIPS 202), on OpenSSL's Keccak.
//
// OpenSSL 3.0 finalises a SHAKE context in one call: it cannot squeeze a stream step by step.
// `Shake128Stream` therefore hands out prefixes of the output stream; asking for a longer prefix
// recomputes the XOF with the longer length, which gives the same first bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "runtime/bytes.hpp"

namespace zq::proto {

std::array<std::uint8_t, 32> sha3_256(std::initializer_list<ByteView> parts);
std::array<std::uint8_t, 64> sha3_512(std::initializer_list<ByteView> parts);
void shake256(std::initializer_list<ByteView> parts, MutableByteView out);

class Shake128Stream {
 public:
  explicit Shake128Stream(std::initializer_list<ByteView> parts);
  Shake128Stream(const Shake128Stream&) = delete;
  Shake128Stream& operator=(const Shake128Stream&) = delete;

  // The first `length` bytes of the output stream.
  ByteView prefix(std::size_t length);

 private:
  Bytes input_;
  Bytes output_;
};

}  // namespace zq::proto
