#pragma once
// Text encodings of binary values: hex for key material, padded standard base64 for keys,
// signatures and signed payloads, unpadded URL-safe base64 for PKCE (RFC 4648).
//
// Every decoder is strict and has exactly one accepted spelling per value (except the letter case
// of hex digits): it returns nothing for any malformed text rather than guessing, because the
// decoded bytes feed signature checks and key material.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/bytes.hpp"

namespace zq::proto {

// The value of one hex digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hex digits per byte, high nibble first.
std::string hex_encode(ByteView data);

// Pairs of hex digits, each pair one byte. Either letter case is accepted ("aB" is 0xab): key texts
// are often pasted from tools that print upper case. An odd length or any character that is not a
// hex digit (sign, blank, "0x" prefix, line break) fails the whole text. Empty text is zero bytes.
std::optional<Bytes> hex_decode(std::string_view text);

// Standard alphabet (A-Z a-z 0-9 + /), padded with "=" to a multiple of four characters.
std::string base64_encode(ByteView data);

// The inverse of base64_encode and nothing else: the length must be a multiple of four, padding
// must be present and exact, the unused low bits of the last character must be zero, and any other
// character (white space, line breaks, URL-safe letters, "=" inside the text) fails.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _) without padding.
std::string base64url_encode(ByteView data);

// The inverse of base64url_encode, with the same strictness: no "=" at all, no length that leaves
// a lone character (length % 4 == 1), canonical trailing bits, nothing outside the alphabet.
std::optional<Bytes> base64url_decode(std::string_view text);

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequences.
bool is_utf8(ByteView data);
inline bool is_utf8(std::string_view text) { return is_utf8(as_bytes(text)); }

}  // namespace zq::proto
