#pragma once
// Standard reason phrases of HTTP status codes (RFC 9110 section 15 and the IANA registry).

#include <optional>
#include <string>
#include <string_view>

namespace zq::tunnel {

// The standard phrase of `status`, if it has one.
std::optional<std::string_view> reason_phrase(int status);

// "{code} {phrase}", with "<unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

}  // namespace zq::tunnel
