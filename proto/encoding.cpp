#include "proto/encoding.hpp"

#include <array>
#include <cstdint>

namespace zq::proto {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr char BASE64_STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char BASE64_URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t INVALID = 0xff;

// Reverse table of a 64-letter alphabet; INVALID for every other byte (including '=').
constexpr std::array<std::uint8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = INVALID;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto STD_VALUES = reverse_table(BASE64_STD);
constexpr auto URL_VALUES = reverse_table(BASE64_URL);

std::string b64_encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes `text` whose padding (if any) has already been removed and checked. `text.size() % 4`
// must not be 1. Fails on characters outside the alphabet and on non-zero unused trailing bits.
std::optional<Bytes> b64_decode_body(std::string_view text,
                                     const std::array<std::uint8_t, 256>& values) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::uint8_t v = values[static_cast<unsigned char>(c)];
    if (v == INVALID) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits (2 or 4) belong to no byte; an encoder always writes them as zero.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string hex_encode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += HEX_DIGITS[b >> 4];
    out += HEX_DIGITS[b & 0x0f];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(ByteView data) { return b64_encode(data, BASE64_STD, true); }

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // Any other '=' is left in the body, where it is outside the alphabet and fails.
  return b64_decode_body(text.substr(0, text.size() - pad), STD_VALUES);
}

std::string base64url_encode(ByteView data) { return b64_encode(data, BASE64_URL, false); }

std::optional<Bytes> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  return b64_decode_body(text, URL_VALUES);
}

namespace {

// What a UTF-8 lead byte allows: the sequence's length and the range of its second byte.
struct Utf8Lead {
  std::size_t len;
  std::uint8_t lo, hi;
};

std::optional<Utf8Lead> utf8_lead(std::uint8_t b) {
  if (b >= 0xc2 && b <= 0xdf) return Utf8Lead{2, 0x80, 0xbf};
  if (b == 0xe0) return Utf8Lead{3, 0xa0, 0xbf};  // overlong
  if (b == 0xed) return Utf8Lead{3, 0x80, 0x9f};  // surrogates
  if (b >= 0xe1 && b <= 0xef) return Utf8Lead{3, 0x80, 0xbf};
  if (b == 0xf0) return Utf8Lead{4, 0x90, 0xbf};  // overlong
  if (b == 0xf4) return Utf8Lead{4, 0x80, 0x8f};  // above U+10FFFF
  if (b >= 0xf1 && b <= 0xf3) return Utf8Lead{4, 0x80, 0xbf};
  return std::nullopt;  // continuation byte, overlong lead (c0, c1) or f5..ff
}

}  // namespace

bool is_utf8(ByteView data) {
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    const auto lead = utf8_lead(data[i]);
    if (!lead || n - i < lead->len) return false;
    if (data[i + 1] < lead->lo || data[i + 1] > lead->hi) return false;
    for (std::size_t k = 2; k < lead->len; ++k) {
      if ((data[i + k] & 0xc0) != 0x80) return false;
    }
    i += lead->len;
  }
  return true;
}

}  // namespace zq::proto
