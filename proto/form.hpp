#pragma once
// The application/x-www-form-urlencoded encoding of OAuth redirects and token requests.

#include <map>
#include <string>
#include <string_view>

namespace zq::proto {

// Letters, digits and "*-._" stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view text);

// "+" is a blank, "%XX" a byte; a "%" without two hex digits stays as it is. The result is the
// raw bytes, which need not be UTF-8.
std::string form_decode(std::string_view text);

// The name=value pairs of a query, each side passed through `decode`. Empty pieces are skipped, a
// piece without "=" has an empty value, and a later pair of the same name wins.
using FormDecoder = std::string (*)(std::string_view);
std::map<std::string, std::string> form_pairs(std::string_view query,
                                              FormDecoder decode = form_decode);

}  // namespace zq::proto
