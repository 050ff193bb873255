#pragma once
// The native side's texts: the UI language, chosen once per process from the user's locale, and
// lookups in the front-end's text table (ui/src/strings.js, embedded unchanged at build time).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zq::app {

// The bytes of ui/src/strings.js.
extern const std::string_view UI_STRINGS_TEXT;

// "ru" when the locale name contains "ru-" (ru-RU, ru-UA), else "en" (uk-UA, en-US, a bare "ru").
std::string ui_lang_for_locale(std::string_view locale_name);

// The table in a strings.js text: the part from its first "{" to its last "}" parsed as JSON;
// null when that does not parse or either brace is missing.
nlohmann::json parse_ui_strings(std::string_view text);

// The key's text in `lang`, else in "en", else the key itself. Only JSON texts count (an empty
// text too); plural entries and other values fall through.
std::string lookup_ui_text(const nlohmann::json& table, std::string_view lang,
                           std::string_view key);

// The process's UI language, computed from the locale on the first call (thread-safe).
std::string ui_lang();
// The embedded table, parsed on the first call.
const nlohmann::json& ui_strings();
// lookup_ui_text over the embedded table in the process's language. Never fails.
std::string ui_text(std::string_view key);

// Tests only: fixes the language the next calls of ui_lang() return.
void set_ui_lang_for_tests(std::optional<std::string> lang);

}  // namespace zq::app
