/*
 * Checks how the service's answers become the state that the user sees. Pure helpers come first:
 * state words, elapsed time and the snapshot's JSON. The `Poll` tests then run `poll_status`
 * against the fake service and look at the events, tray texts, icons and autostart calls it
 * caused. The state number kept in `CoreState` carries over from poll to poll and decides whether
 * an answer counts as a change.
 */
#include "app/status.hpp"

#include <gtest/gtest.h>

#include "app/tests/fakes.hpp"
#include "app/tray/tray_icon.hpp"

namespace zq::app {
namespace {

using nlohmann::json;
using testing::run;
using testing::TestApp;
using win::Request;
using win::Response;

// Matching is exact: another case, a trailing blank or a missing word gives Disconnected.
TEST(Status, StateWordsAreExact) {
  struct Case {
    std::optional<std::string> word;
    ConnState state;
  };
  // Only the first element names `Case`; that is enough for the list's type to be deduced.
  for (const Case& c : {Case{"connecting", ConnState::Connecting},
                        {"up", ConnState::Up},
                        {"direct", ConnState::Direct},
                        {"disconnected", ConnState::Disconnected},
                        {"stopped", ConnState::Disconnected},
                        {"Up", ConnState::Disconnected},
                        {"up ", ConnState::Disconnected},
                        {std::nullopt, ConnState::Disconnected}}) {
    EXPECT_EQ(conn_from_status(c.word), c.state) << c.word.value_or("(none)");
  }
}

TEST(Status, ElapsedTime) {
  EXPECT_EQ(format_elapsed(0), "00:00:00");
  // Parts of a second are cut off, not rounded: 307,999 ms is 307 whole seconds, so 00:05:07.
  EXPECT_EQ(format_elapsed(5 * 60'000 + 7'999), "00:05:07");
  // Hours do not wrap at 24, and past 99 they take a third digit.
  EXPECT_EQ(format_elapsed(25 * 3'600'000 + 61'000), "25:01:01");
  EXPECT_EQ(format_elapsed(123 * 3'600'000ull), "123:00:00");
  // A start in the future counts as no time at all.
  EXPECT_EQ(status_text(ConnState::Up, 2'000, 1'000), ui_text("state_connected") + " · 00:00:00");
  EXPECT_EQ(status_text(ConnState::Up, std::nullopt, 1'000),
            ui_text("state_connected") + " · 00:00:00");
}

TEST(Snapshot, MembersInTheirOrder) {
  TestApp t;
  t.state([](CoreState& s) {
    s.device = win::DeviceIdentity{"ab-cd-ef-12", "tok", "key"};
    // The text is parsed and written again, so its blanks go and its inner keys are sorted, while
    // the snapshot's own members keep a fixed order.
    s.config = R"({ "z": 1, "a": {"y": [1, 2], "b": null} })";
    s.conn = 2;
    s.since = 1700000000000;
  });
  t.core->set_setting("own_sites", json::array({"x.ru", 3, "y.ru"}));
  t.core->set_setting("email", "");
  t.core->set_setting("ru_direct", true);
  EXPECT_EQ(
      snapshot_to_json(build_snapshot(*t.core)),
      R"({"registered":true,"config":{"a":{"b":null,"y":[1,2]},"z":1},"state":"up","since":1700000000000,)"
      R"("lang":"en","ru_direct":true,"own_sites":["x.ru","y.ru"],"version":"0.1.7","email":"","device":"ABCDEF"})");
}

TEST(Snapshot, NothingKnownYet) {
  TestApp t;
  // Unreadable config and an email that is not a string both become null in the snapshot.
  t.state([](CoreState& s) { s.config = "{not json"; });
  t.core->set_setting("email", 5);
  // With nothing stored for "ru_direct", the region decides, hence true below.
  t.system.region_text = "RU";
  EXPECT_EQ(
      snapshot_to_json(build_snapshot(*t.core)),
      R"({"registered":false,"config":null,"state":"disconnected","since":null,"lang":"en","ru_direct":true,)"
      R"("own_sites":[],"version":"0.1.7","email":null,"device":null})");
  // An id shorter than six characters is used whole.
  EXPECT_EQ(device_short_id("a-b"), "AB");
}

struct Poll : ::testing::Test {
  Poll() {
    t.core->set_tray(tray);
    // Starts from a known state other than those the tests poll for, so their first poll is a
    // change.
    t.state([](CoreState& s) { s.conn = 1; });
  }
  void poll() { run(t.io, poll_status(*t.app)); }

  TestApp t;
  std::shared_ptr<testing::FakeTray> tray = std::make_shared<testing::FakeTray>();
};

TEST_F(Poll, TheChangeToUpStartsTheTimerAndIsAnnouncedOnce) {
  t.service.answer_status("up");
  t.autostart.enabled = false;
  poll();
  EXPECT_EQ(t.conn(), 2);
  // The start is the clock's current time, which is why the text below begins at 00:00:00.
  EXPECT_EQ(t.state([](CoreState& s) { return s.since; }), t.clock.unix_ms());
  auto events = t.shell.events_named("state");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::parse(events[0].payload)["state"], "up");
  const std::string line = ui_text("state_connected") + " · 00:00:00";
  EXPECT_EQ(t.shell.tooltips.back(), "Orlune — " + line);
  EXPECT_EQ(tray->lines.back(), line);
  EXPECT_EQ(tray->power_text, ui_text("win_disconnect"));
  EXPECT_EQ(tray->power_enabled, true);
  ASSERT_EQ(t.shell.icons.size(), 1u);
  EXPECT_EQ(t.shell.icons[0], render_tray_icon(2, false));

  // The first "up" switches launch at login on, once per settings file.
  EXPECT_EQ(t.autostart.enables, 1);
  EXPECT_TRUE(t.core->setting_bool("autostart"));
  EXPECT_TRUE(t.core->setting_bool("autostart_offered"));
  EXPECT_EQ(tray->autostart_checked, true);

  // The same answer again: no event, no icon, but the texts follow the clock.
  t.clock.advance(std::chrono::seconds(65));
  // Nine more polls and the first make the ten tooltips expected below, while the event and the
  // icon stay at one.
  for (int i = 0; i < 9; ++i) poll();
  EXPECT_EQ(t.shell.events_named("state").size(), 1u);
  EXPECT_EQ(t.shell.icons.size(), 1u);
  EXPECT_EQ(t.shell.tooltips.size(), 10u);
  EXPECT_EQ(tray->lines.back(), ui_text("state_connected") + " · 00:01:05");

  // Up -> direct -> up starts the timer again; the offer is not made twice.
  t.service.answer_status("direct");
  poll();
  // Leaving "up" clears the start time, so the next "up" counts from zero.
  EXPECT_EQ(t.state([](CoreState& s) { return s.since; }), std::nullopt);
  EXPECT_EQ(tray->lines.back(), ui_text("win_direct"));
  // As if launch at login had been switched off since the offer: the next "up" must leave it off,
  // so `enables` stays at 1.
  t.autostart.enabled = false;
  t.service.answer_status("up");
  poll();
  EXPECT_EQ(t.autostart.enables, 1);
  // Up, direct and up again: one event for each change.
  EXPECT_EQ(t.shell.events_named("state").size(), 3u);
}

TEST_F(Poll, ARefusalIsDisconnectedAndAFailedExchangeIsNoService) {
  // The service did answer, but with ok=false and no state, which ends in state 0 with the power
  // item offering to connect.
  t.service.answer = [](const Request&) -> Result<Response> {
    return Response{.ok = false, .error = "busy"};
  };
  poll();
  EXPECT_EQ(t.conn(), 0);
  EXPECT_EQ(tray->power_text, ui_text("win_connect"));
  EXPECT_EQ(tray->lines.back(), ui_text("state_disconnected"));

  t.service.fail_all();
  t.autostart.fail_query = true;
  poll();
  // A failed exchange has a number of its own, apart from disconnected, and it disables the power
  // item.
  EXPECT_EQ(t.conn(), 4);
  EXPECT_EQ(tray->power_enabled, false);
  EXPECT_EQ(tray->power_text, ui_text("win_disconnect"));
  EXPECT_EQ(tray->lines.back(), ui_text("win_no_service"));
  // When the autostart query fails, the tray shows the item as unchecked.
  EXPECT_EQ(tray->autostart_checked, false);
  EXPECT_EQ(json::parse(t.shell.events_named("state").back().payload)["state"], "no_service");
}

TEST_F(Poll, AnOfferMadeBeforeLeavesLaunchAtLoginAlone) {
  // The stored flag alone holds back the offer, even though "autostart" itself was never set.
  t.core->set_setting("autostart_offered", true);
  t.service.answer_status("up");
  poll();
  EXPECT_EQ(t.autostart.enables, 0);
  EXPECT_FALSE(t.core->setting_bool("autostart"));
}

TEST(PollUnknown, TheFirstPollAlwaysCountsAsAChange) {
  TestApp t;
  // 255 is the number before any poll. It differs from the 0 that "disconnected" gives, so even
  // that answer is announced and draws an icon.
  ASSERT_EQ(t.conn(), 255);
  t.service.answer_status("disconnected");
  run(t.io, poll_status(*t.app));
  EXPECT_EQ(t.shell.events_named("state").size(), 1u);
  EXPECT_EQ(t.shell.icons.size(), 1u);
}

}  // namespace
}  // namespace zq::app
