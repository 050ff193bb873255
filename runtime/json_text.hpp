#pragma once
// Reading one JSON document from outside text, with the reader's own error text.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace zq::rt {

// The text must be exactly one JSON document (white space around it allowed; no byte-order mark,
// no comments). Fails with the reader's text, for example "syntax error while parsing value ...".
Result<nlohmann::json> parse_json(std::string_view text);

// How a type fault names the value it found: "null", "boolean `true`", "integer `7`",
// "floating point `1.5`", "string \"text\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace zq::rt
