#include "runtime/unicode_space.hpp"

#include <array>

namespace zq::rt {
namespace {

// Every White_Space character outside ASCII, as UTF-8: U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> WIDE_SPACES = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that starts the text, or 0.
std::size_t space_at_start(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.front())) return 1;
  for (std::string_view space : WIDE_SPACES) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Length of the white-space character that ends the text, or 0. Every pattern begins with a lead
// byte, so a match is always a whole character.
std::size_t space_at_end(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.back())) return 1;
  for (std::string_view space : WIDE_SPACES) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_space_end(std::string_view text) {
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_space(std::string_view text) {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  return trim_space_end(text);
}

std::vector<std::string_view> split_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < text.size()) {
    if (std::size_t n = space_at_start(text.substr(i))) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) pieces.push_back(text.substr(start, i - start));
  return pieces;
}

}  // namespace zq::rt
