/*
 * Reduces free-form text to a host name by cutting away URL parts in a fixed order, converting
 * what is not plain ASCII letters and dots, and checking the result. Separately, it compares names
 * with list entries as suffixes that begin at a label boundary. The comparison lowers only the
 * name, so list entries must already be lower case.
 */
#include "core/site_name.hpp"

#include <cstdlib>
#include <memory>

#include <idn2.h>

#include "runtime/utf8_text.hpp"

namespace zq::core {
namespace {

constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

void keep_after(std::string& s, std::string_view marker) {
  const auto at = s.find(marker);
  if (at != std::string::npos) s.erase(0, at + marker.size());
}

void cut_at_any(std::string& s, std::string_view stops) {
  const auto at = s.find_first_of(stops);
  if (at != std::string::npos) s.erase(at);
}

// Decides whether libidn2 can be skipped: "example.com" passes, while "a1.com" and "my-site.com"
// go through the conversion.
bool only_lowercase_letters_and_dots(std::string_view s) {
  for (char c : s) {
    if (!(c == '.' || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// UTS #46 ToASCII through libidn2; nothing when the name is rejected.
std::optional<std::string> idna_to_ascii(const std::string& text) {
  // c_str() would end at an embedded NUL, and the rest of the name would be silently ignored.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Takes the buffer before the result is checked, so every return below frees it.
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

// `label` counts the characters of the current label. "a..b" fails at the second dot and "a."
// fails at the end, both with a count of 0; a name without a dot is refused up front.
bool is_host_name(std::string_view s) {
  if (s.size() > kMaxName || s.find('.') == std::string_view::npos) return false;
  std::size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > kMaxLabel) return false;
  }
  return label != 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `tail` (any case) equals `entry` (lower case).
bool equals_lower(std::string_view tail, std::string_view entry) {
  if (tail.size() != entry.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (lower(tail[i]) != entry[i]) return false;
  }
  return true;
}

// For "a.b.example.com" and the entry "example.com", `front` is 15 - 11 = 4 and name[3] is a dot,
// so the tails are compared. For "myexample.com" `front` is 2 and name[1] is "y", so the entry is
// passed over.
template <class List>
bool matches(std::string_view name, const List& list) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  for (const auto& entry : list) {
    const std::string_view s = entry;
    if (name.size() < s.size()) continue;
    const std::size_t front = name.size() - s.size();
    if (front != 0 && name[front - 1] != '.') continue;
    if (equals_lower(name.substr(front), s)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> normalize_site(std::string_view text) {
  std::string s(rt::trim_unicode_space(text));
  rt::ascii_lowercase(s);
  keep_after(s, "://");
  cut_at_any(s, "/?#");
  keep_after(s, "@");
  cut_at_any(s, ":");
  const auto first = s.find_first_not_of('.');
  // Covers both empty text and text of dots alone, so the search from the end below surely finds a
  // character.
  if (first == std::string::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of('.') - first + 1);
  if (s.starts_with("www.")) s.erase(0, 4);
  if (!only_lowercase_letters_and_dots(s)) {
    auto ascii = idna_to_ascii(s);
    if (!ascii) return std::nullopt;
    s = std::move(*ascii);
  }
  if (!is_host_name(s)) return std::nullopt;
  return s;
}

bool name_in_list(std::string_view name, std::span<const std::string> list) {
  return matches(name, list);
}

bool name_in_list(std::string_view name, std::span<const std::string_view> list) {
  return matches(name, list);
}

}  // namespace zq::core
