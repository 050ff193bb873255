/*
 * Turns hex text into bytes by pairing digits and skipping all other characters, so spacing and
 * line breaks are free.
 */
#pragma once
// Byte fixtures written as hex text ("45 00 00 30 ...").

#include <string>
#include <string_view>

#include "runtime/bytes.hpp"

namespace rivlet::test {

inline zq::Bytes from_hex(std::string_view text) {
  zq::Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      // For "45", high is 4 and v is 5, giving 0x45.
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

}  // namespace rivlet::test
