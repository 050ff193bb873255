#pragma once
// Site names: turning what a user or operator wrote into the host name that routing matches,
// and matching host names against lists of sites and suffixes.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zq::core {

// The ASCII host name in `text` (a bare name, a URL, "user@host:port/path"...), converted with
// IDNA (UTS #46, non-transitional), or nothing when no usable host name is left.
std::optional<std::string> normalize_site(std::string_view text);

// True when `name` (any case, trailing dots allowed, no IDNA conversion) equals an entry of
// `list` or lies below one: "a.b.example.com" matches "example.com", "myexample.com" does not.
bool name_in_list(std::string_view name, std::span<const std::string> list);
bool name_in_list(std::string_view name, std::span<const std::string_view> list);

}  // namespace zq::core
