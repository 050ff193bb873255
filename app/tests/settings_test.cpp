/*
 * Covers reading the settings file, rewriting it through `Core::set_setting`, and turning stored
 * values into typed ones. Stored values can have unexpected types, so many cases check what such a
 * value falls back to. Each test that touches the disk works in a temporary folder of its own.
 */
#include "app/settings.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/tests/fakes.hpp"
#include "platform/testing/files.hpp"

namespace zq::app {
namespace {

using nlohmann::json;
using testing::TempDir;

using platform::testing::read_file;

using platform::testing::write_file;

TEST(Settings, FilesThatAreNotObjectsLoadAsEmpty) {
  // Valid JSON of another kind, a truncated object, an empty file and an object with text after it
  // all give an empty object, not an error.
  for (const char* text :
       {"[1,2]", "42", "\"text\"", "null", "{\"ru_direct\":tr", "", "{\"a\":1} x"}) {
    TempDir dir;
    write_file(dir.path() / "settings.json", text);
    EXPECT_EQ(load_settings(dir.path()), json::object()) << text;
  }
  TempDir missing;
  EXPECT_EQ(load_settings(missing.path() / "nowhere"), json::object());

  TempDir dir;
  write_file(dir.path() / "settings.json", R"({"zzz":[1,{"b":2}],"ru_direct":false})");
  // Members the application does not know are kept on loading.
  EXPECT_EQ(load_settings(dir.path()), json::parse(R"({"ru_direct":false,"zzz":[1,{"b":2}]})"));
}

TEST(Settings, ChangesRewriteTheWholeFileSortedAndCompact) {
  testing::TestApp t;
  write_file(t.data_dir() / "settings.json", "[broken");
  // The broken text was put there after the Core was built; the first change simply replaces it.
  t.core->set_setting("ru_direct", false);
  EXPECT_EQ(read_file(t.data_dir() / "settings.json"), R"({"ru_direct":false})");
  t.core->set_setting("autostart", true);
  // Null is stored as a member of its own and does not remove the key.
  t.core->set_setting("email", nullptr);
  t.core->set_setting("own_sites", json::array({"банк.рф", "a\"b"}));
  // Keys come out in alphabetical order, not in the order they were set, and non-ASCII text is
  // written as it is.
  EXPECT_EQ(read_file(t.data_dir() / "settings.json"),
            R"({"autostart":true,"email":null,"own_sites":["банк.рф","a\"b"],"ru_direct":false})");
}

TEST(Settings, AChangeThatCannotBeWrittenStaysInMemory) {
  TempDir dir;
  // The data folder is a file, so nothing can be written into it.
  write_file(dir.path() / "data", "");
  testing::FakeDeviceInfo info;
  platform::FileModeProtector protector;
  testing::FakeSystem system;
  rt::ManualClock clock;
  // Built by hand because `TestApp` would create the data folder, and here that path must be a
  // file.
  Core core(dir.path() / "data", std::nullopt, {}, info, protector, system, clock);
  core.set_setting("autostart", true);
  EXPECT_TRUE(core.setting_bool("autostart"));
}

TEST(Settings, BooleansOnlyCountWhenTheyAreBooleans) {
  testing::TestApp t;
  t.core->set_setting("a", true);
  // Neither the text "true" nor the number 1 is converted to a boolean.
  t.core->set_setting("b", "true");
  t.core->set_setting("c", 1);
  t.core->set_setting("d", nullptr);
  EXPECT_TRUE(t.core->setting_bool("a"));
  for (const char* key : {"b", "c", "d", "absent"}) EXPECT_FALSE(t.core->setting_bool(key)) << key;
}

TEST(Settings, OwnSitesKeepTheirTextsInOrder) {
  // Items that are not strings are dropped, while blanks and duplicates stay. A lone string in
  // place of the list gives no sites.
  EXPECT_EQ(setting_own_sites(json::parse(R"({"own_sites":["a.ru",5,null," b.ru ","a.ru"]})")),
            (std::vector<std::string>{"a.ru", " b.ru ", "a.ru"}));
  EXPECT_TRUE(setting_own_sites(json::parse(R"({"own_sites":"a.ru"})")).empty());
  EXPECT_TRUE(setting_own_sites(json::object()).empty());
}

TEST(Settings, RuDirectFollowsTheStoredBooleanElseTheRegionEveryTime) {
  testing::FakeSystem system;
  system.region_text = "RU";
  EXPECT_FALSE(ru_direct_enabled(json::parse(R"({"ru_direct":false})"), system));
  // A stored boolean settles the matter without asking for the region.
  EXPECT_EQ(system.region_queries, 0);
  EXPECT_TRUE(ru_direct_enabled(json::object(), system));
  EXPECT_TRUE(ru_direct_enabled(json::parse(R"({"ru_direct":"no"})"), system));
  // Two calls, two queries: the region is not remembered, so a change to it shows at the next
  // call.
  EXPECT_EQ(system.region_queries, 2);
  system.region_text = "UA";
  EXPECT_FALSE(ru_direct_enabled(json::object(), system));
  system.region_text.reset();
  // With no region known the answer is false.
  EXPECT_FALSE(ru_direct_enabled(json::object(), system));
}

}  // namespace
}  // namespace zq::app
