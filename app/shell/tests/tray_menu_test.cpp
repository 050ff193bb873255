/*
 * Tests the tray menu's autostart logic and its list of entries without showing a menu. The
 * fixture points the data folder at a temporary directory, so log lines can be read back, and uses
 * a fake Autostart whose state, failures and enable count the tests control. The autostart tests
 * set up stored settings and a registration, call the function, then compare both afterwards.
 */
#include "app/shell/tray_menu.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/tests/fakes.hpp"

namespace zq::app {
namespace {

// app_log writes into the data folder named by the environment.
class TrayMenuTest : public ::testing::Test {
 protected:
  // The old value is kept as an optional so that TearDown can tell an unset variable from an empty
  // one and restore either for later tests in this process.
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", t_.dir.path().c_str(), 1);
    std::filesystem::create_directories(t_.dir.path() / "orlune");
  }
  void TearDown() override {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  // Gives an empty string while the log does not exist yet, so it can also be called before the
  // first log line.
  std::string app_log_text() const {
    std::ifstream in(t_.dir.path() / "orlune" / "app.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Replaces all settings rather than merging, so keys from an earlier case cannot leak into the
  // next.
  void set_settings(nlohmann::json settings) {
    t_.state([&](CoreState& s) { s.settings = std::move(settings); });
  }
  nlohmann::json settings() {
    return t_.state([](CoreState& s) { return s.settings; });
  }

  testing::TestApp t_;
  std::optional<std::string> old_;
};

// Each case gives the stored settings and the registration, then what must follow. In the first,
// the offer was taken but no choice is stored: "autostart" becomes true, the missing registration
// is enabled once, and the result is on.
TEST_F(TrayMenuTest, SettleAutostartAfterAnUpdate) {
  const struct {
    const char* name;
    nlohmann::json settings;
    bool registered;
    bool fail_query;
    bool checked;
    bool put_back;
    // Null stands for a setting that must still be absent, which differs from a stored false.
    nlohmann::json autostart_after;
  } cases[] = {
      {"offer taken, registration lost",
       {{"autostart_offered", true}},
       false,
       false,
       true,
       true,
       true},
      {"offer taken, registration present",
       {{"autostart_offered", true}},
       true,
       false,
       true,
       false,
       true},
      {"user turned it off",
       {{"autostart_offered", true}, {"autostart", false}},
       false,
       false,
       false,
       false,
       false},
      {"never offered", nlohmann::json::object(), false, false, false, false, nullptr},
      {"on, query fails", {{"autostart", true}}, false, true, false, true, true},
  };
  for (const auto& c : cases) {
    set_settings(c.settings);
    t_.autostart.enabled = c.registered;
    t_.autostart.fail_query = c.fail_query;
    // The cases share one fixture, so the count must restart for each of them.
    t_.autostart.enables = 0;
    const std::string log_before = app_log_text();
    EXPECT_EQ(settle_autostart(*t_.core, t_.autostart), c.checked) << c.name;
    EXPECT_EQ(t_.autostart.enables, c.put_back ? 1 : 0) << c.name;
    // The log keeps growing over the cases, so its growth tells whether this case wrote a line.
    const bool logged = app_log_text().size() > log_before.size();
    EXPECT_EQ(logged, c.put_back) << c.name;
    if (c.put_back) {
      EXPECT_NE(app_log_text().find("autostart: put back after an update"), std::string::npos);
    }
    const auto s = settings();
    // The lookup is guarded because operator[] on a const json object requires the key to exist.
    EXPECT_EQ(s.contains("autostart") ? s["autostart"] : nlohmann::json(nullptr), c.autostart_after)
        << c.name;
  }
}

TEST_F(TrayMenuTest, ToggleFlipsTheRegistrationAndStoresIt) {
  t_.autostart.enabled = true;
  toggle_autostart(*t_.core, t_.autostart);
  EXPECT_FALSE(t_.autostart.enabled);
  EXPECT_EQ(settings()["autostart"], false);

  toggle_autostart(*t_.core, t_.autostart);
  EXPECT_TRUE(t_.autostart.enabled);
  EXPECT_EQ(settings()["autostart"], true);

  // The query fails although the registration is on. Were a failure read as on, the toggle would
  // disable it and store false.
  t_.autostart.fail_query = true;  // unknown counts as off
  t_.autostart.enabled = true;
  toggle_autostart(*t_.core, t_.autostart);
  EXPECT_TRUE(t_.autostart.enabled);
  EXPECT_EQ(settings()["autostart"], true);
}

TEST(TrayMenu, SevenEntriesInOrderAndThePanelsEntryFirstOnAnIndicator) {
  // Joins the ids in menu order and writes "-" for separators, whose id is empty, so one string
  // comparison checks both content and order.
  const auto ids = [](bool indicator) {
    std::string text;
    for (const auto& e : tray_menu(indicator)) text += std::string(e.id.empty() ? "-" : e.id) + " ";
    return text;
  };
  EXPECT_EQ(ids(false), "power line - open autostart - quit ");
  EXPECT_EQ(ids(true), "panel - power line - open autostart - quit ");
  EXPECT_EQ(tray_menu(true)[0].text_key, "win_open_panel");
  // These indexes refer to the fixed array without the indicator's two extra entries: 1 is "line",
  // 4 is "autostart".
  EXPECT_FALSE(TRAY_MENU[1].enabled);
  EXPECT_EQ(TRAY_MENU[4].kind, TrayMenuEntry::Kind::Check);
}

}  // namespace
}  // namespace zq::app
