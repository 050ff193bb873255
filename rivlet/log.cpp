/*
 * Formats durations for log lines by picking the largest unit that gives a whole part of at least
 * 1, then printing the remainder as a trimmed decimal fraction.
 */
#include "rivlet/log.hpp"

#include <fmt/format.h>

namespace rivlet {

namespace {

// `whole` units and `fraction` of `digits` decimal places, without trailing zeros.
std::string in_unit(std::int64_t whole, std::int64_t fraction, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    // Padding keeps leading zeros: 1,050,000 ns has fraction 50000 in 6 digits, "050000", trimmed
    // to "05" for "1.05ms". A nonzero fraction guarantees that trimming stops.
    std::string f = fmt::format("{:0{}}", fraction, digits);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds d) {
  // Negative durations print as "0ns".
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  if (ns >= 1'000'000'000) return in_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return in_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return in_unit(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return in_unit(ns, 0, 0, "ns");
}

}  // namespace rivlet
