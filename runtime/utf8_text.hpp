#pragma once
// Small UTF-8 helpers for names read from the wire and written by people.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zq::rt {

// True when the bytes are well-formed UTF-8 (RFC 3629: no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// Decodes bytes as UTF-8, putting U+FFFD in place of every maximal ill-formed subpart
// (the Unicode recommendation), so the result is always valid UTF-8.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Removes characters with the Unicode White_Space property from both ends: trim_space of
// unicode_space.hpp.
std::string_view trim_unicode_space(std::string_view text);

// Lower-cases 'A'..'Z' in place; every other byte stays.
void ascii_lowercase(std::string& text);

}  // namespace zq::rt
