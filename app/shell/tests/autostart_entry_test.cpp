/*
 * Tests the text of the autostart entry, its life on disk in a temporary folder, and the choice of
 * its path from environment variables passed in as functions, so the user's real configuration is
 * not touched.
 */
#include "app/shell/autostart_entry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/tests/fakes.hpp"

namespace zq::app {
namespace {

// Backslashes are escaped twice, once by Exec's quoting and once as a desktop entry string. So a\b
// becomes a\\b and then a\\\\b, and $ ends up behind two backslashes. A percent sign starts a
// field code and is doubled, which needs no quotes. An empty argument must be quoted or it would
// vanish.
TEST(AutostartEntry, ExecArgumentsAreQuotedForTheDesktopEntryFormat) {
  const struct {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"/usr/bin/orlune", "/usr/bin/orlune"},
      {"/opt/My Apps/orlune", R"("/opt/My Apps/orlune")"},
      {"/opt/a$b/orlune", R"("/opt/a\\$b/orlune")"},
      {R"(/opt/a"b/orlune)", R"("/opt/a\\"b/orlune")"},
      {R"(/opt/a\b/orlune)", R"("/opt/a\\\\b/orlune")"},
      {"/opt/100%/orlune", "/opt/100%%/orlune"},
      {"", R"("")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_exec_argument(c.argument), c.expected) << c.argument;
  EXPECT_NE(autostart_entry_text("/usr/bin/orlune").find("\nExec=/usr/bin/orlune --autostart\n"),
            std::string::npos);
  // TryExec holds the path itself, not Exec's quoting.
  EXPECT_NE(autostart_entry_text("/opt/My Apps/orlune").find("\nTryExec=/opt/My Apps/orlune\n"),
            std::string::npos);
}

TEST(AutostartEntry, EnableQueryDisable) {
  testing::TempDir temp;
  const auto entry = temp.path() / "config" / "autostart" / "orlune.desktop";
  XdgAutostart autostart(entry, "/usr/bin/orlune");
  // A missing file means off, not an error.
  EXPECT_EQ(*autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove is fine

  // The test creates neither config nor autostart, so enable() has to make the folders.
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(*autostart.is_enabled(), true);
  EXPECT_FALSE(std::filesystem::exists(entry.string() + ".new"));
  ASSERT_TRUE(autostart.enable());  // again: replaced, still on
  EXPECT_EQ(*autostart.is_enabled(), true);

  // A desktop's own switch turns the entry off without removing it.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(*autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(entry));

  EXPECT_FALSE(autostart_entry_enabled("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"));
  // Hidden counts only in the [Desktop Entry] group.
  EXPECT_TRUE(autostart_entry_enabled("[Desktop Entry]\n[Other]\nHidden=true\n"));

  const auto env = [](const char* name) -> const char* {
    if (std::string_view(name) == "HOME") return "/home/u";
    return nullptr;
  };
  EXPECT_EQ(autostart_entry_path(env), "/home/u/.config/autostart/orlune.desktop");
  // HOME is set here as well, so this shows that XDG_CONFIG_HOME wins.
  const auto xdg = [](const char* name) -> const char* {
    return std::string_view(name) == "XDG_CONFIG_HOME" ? "/cfg" : "/home/u";
  };
  EXPECT_EQ(autostart_entry_path(xdg), "/cfg/autostart/orlune.desktop");
}

}  // namespace
}  // namespace zq::app
