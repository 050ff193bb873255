/*
 * Turns fixture text into bytes and back, and joins byte strings. Malformed hex throws
 * std::invalid_argument, so a mistyped fixture stops its test instead of yielding wrong bytes.
 */
#pragma once
// Hex and byte helpers for test fixtures.

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/bytes.hpp"

namespace zq::proto::test {

inline Bytes from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  // Checked first because the halved size below would silently lose an odd last digit.
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The high digit comes first: "2c" gives 2 << 4 | 12, which is 44.
    out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  }
  return out;
}

inline std::string to_hex(ByteView bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

// The parts one after another.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zq::proto::test
