/*
 * Follows a native text from the locale variables through the language choice to the table lookup,
 * first step by step on small literal inputs and then once through the embedded table. The log
 * appender is checked here too, against a temporary folder. The embedded-table test forces a
 * process-wide language, so it has to release it at its end for whatever runs later in the same
 * process.
 */
#include "app/ui_text.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app_log.hpp"
#include "app/system_linux.hpp"
#include "app/tests/fakes.hpp"

namespace zq::app {
namespace {

using nlohmann::json;

TEST(UiText, LanguageFromTheLocale) {
  struct Case {
    const char* locale;
    const char* lang;
  };
  for (const Case& c : {Case{"ru-RU", "ru"},
                        {"ru-UA", "ru"},
                        {"uk-UA", "en"},
                        {"en-US", "en"},
                        {"be-BY", "en"},
                        {"ru", "en"},
                        {"", "en"}}) {
    EXPECT_EQ(ui_lang_for_locale(c.locale), c.lang) << c.locale;
  }
}

TEST(UiText, LinuxLocaleVariablesInTheHyphenatedForm) {
  // The map moves into the returned lambda, so the c_str() pointers it hands out stay valid while
  // that Environment lives. An absent name gives null, as getenv does.
  auto env = [](std::map<std::string, std::string> vars) -> Environment {
    return [vars = std::move(vars)](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  EXPECT_EQ(system_locale_name(env({{"LANG", "ru_RU.UTF-8"}})), "ru-RU");
  EXPECT_EQ(system_locale_name(env({{"LANG", "ru_RU.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}})),
            "en-US");
  // LC_ALL beats LC_MESSAGES, which beats LANG above; an "@euro" modifier is cut off just like a
  // ".UTF-8" suffix.
  EXPECT_EQ(system_locale_name(env({{"LC_ALL", "ru_UA@euro"}, {"LC_MESSAGES", "en_US"}})), "ru-UA");
  EXPECT_EQ(system_locale_name(env({})), "");
  // The region does not depend on the language: en_RU is an English locale in region RU, while "C"
  // has no region part at all.
  EXPECT_EQ(locale_region(env({{"LANG", "en_RU.UTF-8"}})), "RU");
  EXPECT_EQ(locale_region(env({{"LANG", "C.UTF-8"}})), std::nullopt);
}

TEST(UiText, LookupFallsBackToEnglishThenToTheKey) {
  const json table =
      json::parse(R"({"en":{"a":"A","b":"B","p":{"one":"x"}},"ru":{"a":"А","b":""}})");
  EXPECT_EQ(lookup_ui_text(table, "ru", "a"), "А");
  // An empty Russian text counts as found, so the English "B" must not replace it. "p" below is an
  // object, not a text, and ends as its own key.
  EXPECT_EQ(lookup_ui_text(table, "ru", "b"), "");
  EXPECT_EQ(lookup_ui_text(table, "ru", "p"), "p");
  EXPECT_EQ(lookup_ui_text(table, "ru", "missing"), "missing");
  EXPECT_EQ(lookup_ui_text(json::parse(R"({"en":{"only":"E"},"ru":{}})"), "ru", "only"), "E");
}

TEST(UiText, TableIsCutFromTheScriptText) {
  EXPECT_EQ(parse_ui_strings("// comment\nwindow.STR = {\"en\":{\"k\":\"v\"}};\n"),
            json::parse(R"({"en":{"k":"v"}})"));
  // In turn: no brace, no closing brace, braces in the wrong order, and a braced part that is not
  // JSON. None may throw, and a lookup in the result must still give the key.
  for (const char* broken :
       {"window.STR = ;", "{\"en\":", "}{", "window.STR = {\"en\":{\"k\":}};"}) {
    const json table = parse_ui_strings(broken);
    EXPECT_EQ(lookup_ui_text(table, "en", "k"), "k") << broken;
  }
}

TEST(UiText, TheEmbeddedFrontEndTableServesTheNativeTexts) {
  const json& table = ui_strings();
  ASSERT_TRUE(table.is_object());
  for (const char* key :
       {"win_no_service", "win_interceptor", "state_connected", "win_connect", "win_quit"}) {
    EXPECT_TRUE(table["en"][key].is_string()) << key;
    EXPECT_TRUE(table["ru"][key].is_string()) << key;
  }
  EXPECT_NE(table["en"]["win_interceptor"].get<std::string>().find("%s"), std::string::npos);
  set_ui_lang_for_tests("ru");
  EXPECT_EQ(ui_text("state_connected"), table["ru"]["state_connected"].get<std::string>());
  EXPECT_EQ(ui_text("app_name"), table["en"]["app_name"].get<std::string>());
  set_ui_lang_for_tests(std::nullopt);
}

TEST(AppLog, AppendsTimeBlankTextLines) {
  testing::TempDir dir;
  const auto file = dir.path() / "app.log";
  append_log_line(file, 1700000000123, "setup");
  append_log_line(file, 1700000000124, "two\nlines");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1700000000123 setup\n1700000000124 two\nlines\n");
  // A missing folder drops the line silently.
  append_log_line(dir.path() / "missing" / "app.log", 1, "x");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace zq::app
