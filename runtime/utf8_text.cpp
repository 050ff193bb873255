/*
 * Steps through byte strings one UTF-8 character at a time. One decoder reports either a code
 * point or an ill-formed part, with its length, and both the validity check and the lossy
 * conversion advance by that length until nothing is left. Trimming is passed on to trim_space,
 * and lower-casing changes ASCII letters only.
 */
#include "runtime/utf8_text.hpp"

#include "runtime/unicode_space.hpp"

namespace zq::rt {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t code;     // kInvalid for an ill-formed subpart
  std::size_t size;  // bytes taken, at least 1
};

// Decodes one character at the front of `s`; an ill-formed sequence takes its maximal subpart.
Decoded decode_one(std::span<const std::uint8_t> s) {
  // Needs a non-empty span; both callers test for that before each call.
  const std::uint8_t b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte (RFC 3629 table)
  char32_t code;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, code = b0 & 0x0F;
    // E0 followed by 80..9F would be overlong, and ED followed by A0..BF a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {kInvalid, i};
    const std::uint8_t b = s[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // The offending byte is not counted, so it is decoded afresh: E2 82 41 gives an invalid part
    // of 2 bytes, then 'A'.
    if (!ok) return {kInvalid, i};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, i};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  auto s = bytes_of(text);
  while (!s.empty()) {
    const Decoded d = decode_one(s);
    if (d.code == kInvalid) return false;
    s = s.subspan(d.size);
  }
  return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to three.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (d.code == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data()), d.size);
    }
    bytes = bytes.subspan(d.size);
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) { return trim_space(text); }

void ascii_lowercase(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace zq::rt
