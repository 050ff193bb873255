// Any bytes become lines that are valid UTF-8, hold no line feed and are never empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/service_log.hpp"

namespace {

// Decodes one code point per pass. An empty string counts as valid, so the caller tests for empty
// lines itself.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Continuation bytes 80 to BF cannot lead, and C0 and C1 could only begin overlong forms, so
    // they get 0.
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the lead byte's payload bits: for E2 82 AC, n is 3, the mask 0x0F leaves 2, and the
    // loop builds 0x20AC.
    std::uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    // Smallest code point per length: E0 80 80 decodes to 0, below 0x800, and is refused as
    // overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : zq::core::split_log_lines(in)) {
    if (line.empty() || line.find('\n') != std::string::npos || !valid_utf8(line)) std::abort();
  }
  return 0;
}
