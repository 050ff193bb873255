#pragma once
// TCP sequence numbers compared with wrap-around (RFC 9293 §3.4, RFC 1982).

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace rivlet {

// a is after b when (a - b) mod 2^32 lies in [1, 0x7FFFFFFE]; before when it lies in
// [0x7FFFFFFF, 2^32 - 1].
inline bool seq_before(std::uint32_t a, std::uint32_t b) { return a - b >= 0x7FFFFFFFu; }
inline bool seq_after(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d >= 1 && d <= 0x7FFFFFFEu;
}
inline bool seq_before_eq(std::uint32_t a, std::uint32_t b) { return a == b || seq_before(a, b); }
inline bool seq_after_eq(std::uint32_t a, std::uint32_t b) { return a == b || seq_after(a, b); }

// Orders keys of a map whose entries all lie within half the sequence space.
struct SeqLess {
  bool operator()(std::uint32_t a, std::uint32_t b) const { return seq_before(a, b); }
};

// "SeqNum(1234)"
inline std::string seq_debug(std::uint32_t s) { return fmt::format("SeqNum({})", s); }

}  // namespace rivlet
