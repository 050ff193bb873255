/*
 * Drives the application's periodic work on a clock that the tests move by hand, with fakes for
 * the service, the shell and the account server. The first tests check which work a tick number
 * selects, how the loop spaces its ticks and how a long text is cut to its end. The log tests
 * follow the choice between the service's files and its answer to a request. The step tests run
 * one step at a time and compare what the fakes recorded with what the core's state holds. Steps
 * keep their progress in that state, so the order of runs inside a test matters.
 */
#include "app/background.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/tests/fakes.hpp"
#include "app/tray/tray_icon.hpp"
#include "platform/testing/files.hpp"

namespace zq::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::run;
using testing::TestApp;
using win::Request;
using win::Response;

using platform::testing::write_file;

TEST(Loop, TickWork) {
  struct Case {
    std::uint64_t tick;
    TickWork work;
  };
  // The rows fit periods of 300, 60 and 30 ticks for the first, second and third flag. Tick 450 is
  // 15 × 30 but 7.5 × 60 and 1.5 × 300, so the third flag alone is set; tick 0 is a multiple of
  // all three.
  for (const Case& c : {Case{0, {true, true, true}},
                        {1, {false, false, false}},
                        {30, {false, false, true}},
                        {60, {false, true, true}},
                        {90, {false, false, true}},
                        {300, {true, true, true}},
                        {450, {false, false, true}}}) {
    EXPECT_EQ(tick_work(c.tick), c.work) << c.tick;
  }
}

TEST(Loop, TicksAreOneSecondApartAfterTheirWork) {
  TestApp t;
  // Spawned instead of awaited, so that the test can move the clock while the loop is suspended
  // between two ticks.
  asio::co_spawn(t.io, background_loop(*t.app), asio::detached);
  rt::run_until_idle(t.io);
  EXPECT_EQ(t.service.commands(), (std::vector<std::string>{"status"}));
  rt::advance_and_run(t.io, t.clock, std::chrono::milliseconds(999));
  EXPECT_EQ(t.service.commands().size(), 1u);
  // 999 ms, 59 s and 1 ms add up to exactly 60 s after the start. Tick 0 ran at the start itself,
  // so 61 polls are due, not 60.
  rt::advance_and_run(t.io, t.clock, std::chrono::seconds(59) + std::chrono::milliseconds(1));
  // Ticks 0..60 polled, nothing else: no crash marker, no identity.
  EXPECT_EQ(t.service.commands(), std::vector<std::string>(61, "status"));
  t.io.stop();
}

TEST(Loop, Utf8Tail) {
  const std::string ascii(20'000, 'a');
  EXPECT_EQ(utf8_tail(ascii, 15'000).size(), 15'000u);
  EXPECT_EQ(utf8_tail("short", 15'000), "short");
  // "é" is two bytes; a cut between them starts at the next character.
  const std::string text = "é" + std::string(9, 'b');
  // The text has 11 bytes, so a limit of 10 would start at its second byte. That half character is
  // dropped and 9 bytes remain: the limit is a maximum, not an exact length.
  EXPECT_EQ(utf8_tail(text, 10), std::string(9, 'b'));
  EXPECT_EQ(utf8_tail(text, 11), text);
}

struct LogTail : ::testing::Test {
  TestApp t;
  // Each call also sends a request to the fake service, so a test that compares the recorded
  // commands has to count its calls of this helper.
  std::string tail() { return run(t.io, service_log_tail(*t.app)); }
};

TEST_F(LogTail, FilesOlderFirstAndTheLogsRequestAlwaysSent) {
  t.service.answer = [](const Request&) -> Result<Response> {
    return Response{.ok = true, .logs = "ring"};
  };
  write_file(t.service_dir() / "service.log.1", "old\n");
  write_file(t.service_dir() / "service.log", "new\n");
  EXPECT_EQ(tail(), "old\nnew\n");
  std::filesystem::remove(t.service_dir() / "service.log.1");
  EXPECT_EQ(tail(), "new\n");
  // A file that is not UTF-8 counts as empty.
  write_file(t.service_dir() / "service.log", "\xff\xfe");
  // With no usable text from the files, the text of the service's answer takes their place.
  EXPECT_EQ(tail(), "ring");
  std::filesystem::remove(t.service_dir() / "service.log");
  EXPECT_EQ(tail(), "ring");
  EXPECT_EQ(t.service.commands(), (std::vector<std::string>{"logs", "logs", "logs", "logs"}));
  // With the files gone and the service failing, the result is an empty text and not an error.
  t.service.fail_all();
  EXPECT_EQ(tail(), "");
}

TEST_F(LogTail, LongLogsKeepTheirLast400000Bytes) {
  std::string log(500'000, 'x');
  // Two bytes replace two bytes, so the length stays 500,000. Keeping 400,000 would start at
  // offset 100,000, the second byte of this character; the tail therefore starts at 100,001 and
  // has 399,999 bytes.
  log.replace(99'999, 2, "é");  // the cut point falls inside this character
  write_file(t.service_dir() / "service.log", log);
  const std::string got = tail();
  EXPECT_EQ(got.size(), 399'999u);
  // Compared as a boolean so that a failure prints the short message instead of two texts of about
  // 400,000 bytes.
  EXPECT_TRUE(got == log.substr(100'001)) << "the tail is not the end of the log";
}

// The steps that talk to the account server.
struct Steps : ::testing::Test {
  // The handlers read the fixture's members when a request arrives, so a test changes the next
  // answer by assigning a status or the list of pushes between two steps.
  Steps() {
    server.set_config_payload(R"({"server_pub":"aa","relays":[]})");
    server.set_route("POST", "/v1/crashes", [this](const fake::RecordedRequest& r) {
      // Recorded before the status is chosen, so attempts that the server turns down are counted
      // too.
      crashes.push_back(json::parse(r.body));
      return fake::CannedAnswer(crash_status, "{}");
    });
    server.set_route("POST", "/v1/push/token", [this](const fake::RecordedRequest& r) {
      push_tokens.push_back(r.body);
      return fake::CannedAnswer(push_token_status, "");
    });
    server.set_route("GET", "/v1/pushes", [this](const fake::RecordedRequest&) {
      return fake::CannedAnswer(200, pushes);
    });
  }
  // Registers the device through the fake server, as the application would.
  void register_device() {
    auto identity = run(t.io, t.core->registrar().ensure_device(*t.core->backend(), t.data_dir()));
    // A failed ASSERT returns from this helper alone: the calling test would go on without a
    // device.
    ASSERT_TRUE(identity) << identity.error().text();
    t.core->set_device(*identity);
  }

  // Declared before the application, which takes its address. Members are destroyed in reverse
  // order, so the server outlives its user.
  fake::FakeAccountServer server;
  TestApp t{&server};
  std::vector<json> crashes;
  unsigned crash_status = 200;
  std::vector<std::string> push_tokens;
  unsigned push_token_status = 204;
  std::string pushes = "[]";
};

TEST_F(Steps, ACrashIsReportedOnceTheServerTookIt) {
  write_file(t.service_dir() / "last-crash", "1700000000\n");
  write_file(t.service_dir() / "service.log", "2024-01-01 00:00:00Z service: started\n");
  // Without an identity nothing is sent.
  run(t.io, crash_report_step(*t.app));
  EXPECT_TRUE(crashes.empty());

  register_device();
  crash_status = 500;
  run(t.io, crash_report_step(*t.app));
  ASSERT_EQ(crashes.size(), 1u);
  crash_status = 201;
  // The answer 500 did not mark the crash as reported, so the same marker is sent a second time.
  run(t.io, crash_report_step(*t.app));
  ASSERT_EQ(crashes.size(), 2u);
  // The marker file ends with a line break, which the message leaves out, while the log keeps its
  // own. Parsed values are compared, so the order of the keys does not matter.
  EXPECT_EQ(
      crashes[1],
      json::parse(R"({"app_version":"0.1.7","exception":"service ended abnormally","kind":"stop",)"
                  R"("message":"at 1700000000","process":"vpn",)"
                  R"("trace":"2024-01-01 00:00:00Z service: started\n"})"));
  run(t.io, crash_report_step(*t.app));
  EXPECT_EQ(crashes.size(), 2u);
  // A new crash writes a new marker, which is reported once more.
  write_file(t.service_dir() / "last-crash", "1700000500");
  run(t.io, crash_report_step(*t.app));
  EXPECT_EQ(crashes.size(), 3u);
  // The setting holds the marker's text, not a flag, which is how a later crash can be told from
  // one already reported.
  EXPECT_EQ(t.state([](CoreState& s) { return s.settings["crash_reported"]; }), "1700000500");
}

TEST_F(Steps, PushRegistrationAndMessages) {
  run(t.io, push_step(*t.app));
  EXPECT_TRUE(push_tokens.empty());
  register_device();

  // 200 is not the answer of an accepted registration: it is sent again next time.
  push_token_status = 200;
  pushes = R"([{"title":"Hello","body":"World"},{"body":"no title"},5])";
  run(t.io, push_step(*t.app));
  EXPECT_FALSE(t.core->setting_bool("push_registered"));
  // Messages are shown even though the registration in the same step was not accepted. A missing
  // title becomes the application's name and a missing body an empty text; the entry 5, which is
  // no object, gets both defaults.
  EXPECT_EQ(t.shell.notifications,
            (std::vector<std::pair<std::string, std::string>>{
                {"Hello", "World"}, {"Orlune", "no title"}, {"Orlune", ""}}));

  push_token_status = 204;
  // An answer that is not a list yields no notification, so the count below stays at 3.
  pushes = R"({"title":"not a list"})";
  run(t.io, push_step(*t.app));
  EXPECT_TRUE(t.core->setting_bool("push_registered"));
  EXPECT_EQ(push_tokens, (std::vector<std::string>{R"({"provider":"poll","token":"-"})",
                                                   R"({"provider":"poll","token":"-"})"}));
  EXPECT_EQ(t.shell.notifications.size(), 3u);

  run(t.io, push_step(*t.app));
  EXPECT_EQ(push_tokens.size(), 2u);
}

TEST_F(Steps, ConfigurationRefreshAfterTenMinutes) {
  register_device();
  const std::uint64_t now = t.clock.unix_ms();
  // The limit itself is still fresh: an age of exactly 600,000 ms fetches nothing, and one more
  // millisecond does.
  t.state([&](CoreState& s) { s.config_fetched_at = now - 600'000; });
  run(t.io, config_step(*t.app));
  EXPECT_TRUE(t.shell.events_named("state").empty());

  t.state([&](CoreState& s) { s.config_fetched_at = now - 600'001; });
  run(t.io, config_step(*t.app));
  ASSERT_EQ(t.shell.events_named("state").size(), 1u);
  EXPECT_EQ(json::parse(t.shell.events_named("state")[0].payload)["config"],
            json::parse(server.config_payload()));
  EXPECT_EQ(t.state([](CoreState& s) { return s.config_fetched_at; }), now);

  // A failed fetch is dropped and tried again at the next step.
  t.state([&](CoreState& s) { s.config_fetched_at = 0; });
  server.answer_next(fake::CannedAnswer(500, "{}"));
  run(t.io, config_step(*t.app));
  EXPECT_EQ(t.shell.events_named("state").size(), 1u);
  EXPECT_EQ(t.state([](CoreState& s) { return s.config_fetched_at; }), 0u);
}

TEST(Theme, AChangeRedrawsTheIconInTheCurrentState) {
  TestApp t;
  t.set_conn(2);
  theme_step(*t.app);
  // The theme found is the one the state already holds, so nothing is drawn, not even on the first
  // run.
  EXPECT_TRUE(t.shell.icons.empty());
  t.system.light = true;
  theme_step(*t.app);
  ASSERT_EQ(t.shell.icons.size(), 1u);
  EXPECT_EQ(t.shell.icons[0], render_tray_icon(2, true));
  EXPECT_TRUE(t.state([](CoreState& s) { return s.light_theme; }));
}

}  // namespace
}  // namespace zq::app
