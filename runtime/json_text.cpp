#include "runtime/json_text.hpp"

#include <fmt/format.h>

namespace zq::rt {

Result<nlohmann::json> parse_json(std::string_view text) {
  // The reader would skip a byte-order mark; a document that starts with one is not JSON here.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return invalid_data("parse error at line 1, column 1: byte-order mark before the value");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // what() starts with "[json.exception.parse_error.101] "; the rest is the reader's text.
    std::string_view message = e.what();
    if (message.starts_with("[")) {
      if (auto close = message.find("] "); close != std::string_view::npos) {
        message.remove_prefix(close + 2);
      }
    }
    return invalid_data(std::string(message));
  }
}

std::string describe_json_value(const nlohmann::json& value) {
  using json = nlohmann::json;
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace zq::rt
