/*
 * Chooses a language and looks texts up in the embedded table. The language and the table are
 * function-local statics, computed once on first use and then shared by all callers. A language
 * forced by a test is checked first on each call and never enters the cached value, so clearing it
 * brings the locale's language back.
 */
#include "app/ui_text.hpp"

#include <mutex>

#include "app/system_linux.hpp"

namespace zq::app {
namespace {

std::mutex lang_mutex;
std::optional<std::string> forced_lang;

}  // namespace

std::string ui_lang_for_locale(std::string_view locale_name) {
  return locale_name.find("ru-") != std::string_view::npos ? "ru" : "en";
}

nlohmann::json parse_ui_strings(std::string_view text) {
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return nullptr;
  // With exceptions off, bad JSON gives a discarded value; it is not an object, so lookup_ui_text
  // treats it as an empty table.
  return nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
}

std::string lookup_ui_text(const nlohmann::json& table, std::string_view lang,
                           std::string_view key) {
  // The pointer refers into the table, so the text is copied only once, on return.
  auto find = [&](std::string_view language) -> const std::string* {
    if (!table.is_object()) return nullptr;
    auto texts = table.find(language);
    if (texts == table.end() || !texts->is_object()) return nullptr;
    auto value = texts->find(key);
    if (value == texts->end() || !value->is_string()) return nullptr;
    return &value->get_ref<const std::string&>();
  };
  if (const std::string* text = find(lang)) return *text;
  if (const std::string* text = find("en")) return *text;
  return std::string(key);
}

std::string ui_lang() {
  // A test may fix the language; the product computes it once.
  {
    std::lock_guard lock(lang_mutex);
    if (forced_lang) return *forced_lang;
  }
  static const std::string lang = ui_lang_for_locale(system_locale_name(process_environment()));
  return lang;
}

const nlohmann::json& ui_strings() {
  static const nlohmann::json table = parse_ui_strings(UI_STRINGS_TEXT);
  return table;
}

std::string ui_text(std::string_view key) { return lookup_ui_text(ui_strings(), ui_lang(), key); }

void set_ui_lang_for_tests(std::optional<std::string> lang) {
  std::lock_guard lock(lang_mutex);
  forced_lang = std::move(lang);
}

}  // namespace zq::app
