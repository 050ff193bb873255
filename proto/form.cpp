/*
 * Converts text to and from form encoding one byte at a time and splits a query into a map. The
 * split works on the raw '&' and '=' before either side is decoded. An escaped %26 or %3D
 * therefore ends up inside a name or value instead of dividing it.
 */
#include "proto/form.hpp"

#include "proto/encoding.hpp"

namespace zq::proto {

std::string form_encode(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Unsigned, so byte 0xe9 indexes digits 14 and 9; a negative char would index outside the
    // table.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 15];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // Both digits must lie inside the text: in "%4" the test fails and the characters are copied
      // unchanged.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> form_pairs(std::string_view query, FormDecoder decode) {
  std::map<std::string, std::string> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      // Only the first '=' divides: "a=b=c" gives name "a" and value "b=c".
      const auto eq = piece.find('=');
      pairs[decode(piece.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace zq::proto
