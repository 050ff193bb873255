/*
 * Follows a connect from its inputs to the service: the configuration document, the client key and
 * the site lists become profile lines and a list of excluded networks, which the toggle routine
 * sends. The builder is tested alone first, by exact text. The toggle, reconnect and quit routines
 * then run against a fake service, where the recorded order of commands shows which branch was
 * taken. That branch depends on the connection state set beforehand, and status polls change this
 * state while a routine runs.
 */
#include "app/connect.hpp"

#include <gtest/gtest.h>

#include "app/tests/fakes.hpp"
#include "data/operator_data.hpp"

namespace zq::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::run;
using testing::TestApp;
using win::Request;
using win::Response;

// Holds one relay with two fallback addresses, one with none, and a number among the preset's
// sites, so the builder's handling of each can be seen in a single profile.
constexpr const char* CONFIG =
    R"({"server_pub":"aabb","relays":[{"url":"https://r1.example/t","fallback":["10.0.0.1:443","10.0.0.2:443"]},)"
    R"({"url":"https://r2.example/t","fallback":[]}],"ru_preset":{"sites":["vk.com",7,"ya.ru"]}})";

// Derived from the same table as the profile, so a changed site does not break the comparisons;
// the number of sites is checked separately.
std::string bank_lines() {
  std::string lines;
  for (std::string_view site : data::BANK_DIRECT_SITES)
    lines += "direct=" + std::string(site) + "\n";
  return lines;
}

TEST(ConnectRequest, ProfileLinesInOrder) {
  // The values are the configuration, the client key, the user's own sites, the switch for the
  // preset's sites and the switch for excluded networks.
  auto request =
      build_connect_request({CONFIG, "c0ffee", {"my.site", "b.ru", "my.site"}, true, false});
  ASSERT_TRUE(request) << request.error().text();
  // Own sites keep their order and their duplicates, the built-in sites follow, and the preset's
  // come last without the number 7. Fallback addresses are joined by commas after one space; a
  // relay without them ends right after its address.
  EXPECT_EQ(request->profile,
            "relay=https://r1.example/t 10.0.0.1:443,10.0.0.2:443\n"
            "relay=https://r2.example/t\n"
            "server_pub=aabb\nclient_key=c0ffee\n"
            "direct=my.site\ndirect=b.ru\ndirect=my.site\n" +
                bank_lines() + "direct=vk.com\ndirect=ya.ru\n");
  EXPECT_TRUE(request->exclude.empty());
  EXPECT_EQ(data::BANK_DIRECT_SITES.size(), 18u);
}

TEST(ConnectRequest, RussianRoutingOffKeepsTheBankSitesAndNoExclusions) {
  auto off = build_connect_request({CONFIG, "k", {}, false, false});
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->profile.ends_with(bank_lines()));
  EXPECT_EQ(off->profile.find("vk.com"), std::string::npos);
  EXPECT_TRUE(off->exclude.empty());

  // No "sites" array in the preset: no Russian sites, but every built-in network is excluded.
  auto on = build_connect_request(
      {R"({"server_pub":"aa","relays":[],"ru_preset":{"sites":"vk.com"}})", "k", {}, true, true});
  ASSERT_TRUE(on);
  // An empty relay list is no error for the builder: the profile just has no relay line.
  EXPECT_EQ(on->profile, "server_pub=aa\nclient_key=k\n" + bank_lines());
  const auto networks = collect_cidr_lines(data::RU_ADDRESS_RANGES);
  // Two empty lists would pass the next comparison, so the table is first shown to have content.
  EXPECT_GT(networks.size(), 1000u);
  EXPECT_EQ(on->exclude, networks);
}

TEST(ConnectRequest, ADocumentThatIsNotAConfigurationFailsWithTheReadersText) {
  auto request = build_connect_request({R"({"relays":[]})", "k", {}, false, false});
  ASSERT_FALSE(request);
  EXPECT_NE(request.error().text().find("missing field `server_pub`"), std::string::npos)
      << request.error().text();
  EXPECT_FALSE(build_connect_request({"not json", "k", {}, false, false}));
}

TEST(ConnectRequest, CidrLinesAndJsonStrings) {
  // A line is taken when it holds a slash. Spaces at its ends are kept, so " #x/1" passes as an
  // entry although it looks like a comment. The carriage return is removed, and the last line
  // needs no line break.
  EXPECT_EQ(
      collect_cidr_lines(
          "# source 2024\n1.2.3.0/24\r\n\nno-slash\n #x/1\n2a00::/29\n 5.6.0.0/16 \n10.0.0.0/8"),
      (std::vector<std::string>{"1.2.3.0/24", " #x/1", "2a00::/29", " 5.6.0.0/16 ", "10.0.0.0/8"}));
  // Other types are skipped without an error, and a nested list is not searched: "c" is missing
  // from the result.
  EXPECT_EQ(collect_json_strings(json::parse(R"(["a",1,null,"b",["c"]])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_json_strings(json("a")).empty());
}

TEST(Interceptors, FirstKnownProgramByExactNameInAnyCase) {
  struct Case {
    std::vector<std::string> processes;
    std::optional<std::string> found;
  };
  // The order of the known names decides, not that of the processes: "winws" wins although
  // "byedpi.exe" is listed first. The result is in lower case without ".exe". That ending is not
  // accepted for every name: "tpws" is found, "tpws.exe" is not.
  const Case cases[] = {
      {{"bash", "WinWS.EXE"}, "winws"},
      {{"byedpi.exe", "systemd", "winws.exe"}, "winws"},
      {{"ciadpi", "tpws", "systemd"}, "tpws"},
      {{"NFQWS"}, "nfqws"},
      {{"nfqws2", "tpws.exe", "xciadpi"}, std::nullopt},
      {{"goodbyedpi"}, "goodbyedpi"},
      {{"xwinws.exe", "zapret.exe.bak", "byedpi2"}, std::nullopt},
      {{"zapret.exe", "byedpi"}, "zapret"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_interceptor(c.processes), c.found);
  // The text is built from a pattern, so no placeholder may be left in it.
  EXPECT_EQ(interceptor_toast("winws").find("%s"), std::string::npos);
  EXPECT_NE(interceptor_toast("winws").find("winws"), std::string::npos);
}

// The routine against a fake service; the account server only where a step needs it.
struct Toggle : ::testing::Test {
  TestApp t;

  Result<std::string> toggle() { return run(t.io, toggle_connection(*t.app)); }
  void have_identity_and_config() {
    t.state([](CoreState& s) {
      s.device = win::DeviceIdentity{"ab-cd-ef-12", "tok", "c0ffee"};
      s.config = CONFIG;
    });
  }
};

TEST_F(Toggle, NoServiceRefusesWithoutAskingTheService) {
  t.set_conn(4);
  auto outcome = toggle();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), ui_text("win_no_service"));
  EXPECT_TRUE(t.service.requests().empty());
}

TEST_F(Toggle, ATunnelThatIsUpConnectingOrDirectIsDisconnected) {
  for (std::uint8_t state : {1, 2, 3}) {
    t.service.clear();
    t.set_conn(state);
    // "ok" false from the service still ends with "ok".
    t.service.answer = [](const Request& r) -> Result<Response> {
      if (std::holds_alternative<Request::Status>(r.cmd))
        return Response{.ok = true, .state = "disconnected"};
      // The refusal is not passed on. The poll that follows decides the state, and it reports
      // "disconnected", so the state ends at 0.
      return Response{.ok = false, .error = "busy"};
    };
    auto outcome = toggle();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, "ok");
    EXPECT_EQ(t.service.commands(), (std::vector<std::string>{"disconnect", "status"}));
    EXPECT_EQ(t.conn(), 0);
  }
  // A failed disconnect call ends with its text, without a status poll.
  t.set_conn(2);
  t.service.clear();
  t.service.fail_all();
  auto failed = toggle();
  ASSERT_FALSE(failed);
  // Unlike a refusal by the service, a call that could not be made at all is an error of the whole
  // routine.
  EXPECT_EQ(failed.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(t.service.commands(), (std::vector<std::string>{"disconnect"}));
}

TEST_F(Toggle, UnknownStateConnectsWithTheBuiltProfile) {
  have_identity_and_config();
  t.core->set_setting("ru_direct", false);
  t.core->set_setting("own_sites", json::array({"own.site"}));
  t.service.answer_status("connecting");
  t.system.processes = std::vector<std::string>{"bash", "GoodbyeDPI.exe", "winws.exe"};
  // Nothing has polled the service yet. An unknown state is treated like a disconnected one, so
  // the button connects.
  ASSERT_EQ(t.conn(), 255);

  auto outcome = toggle();
  // The refresh after the connect has no account server here; its failure does not matter.
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, "ok");
  auto requests = t.service.requests();
  ASSERT_EQ(t.service.commands(), (std::vector<std::string>{"connect", "status"}));
  const auto& connect = std::get<Request::Connect>(requests[0].cmd);
  // Built with the same function, so this test checks that the stored settings and identity reach
  // it; the format of the lines is checked above.
  auto expected = build_connect_request({CONFIG, "c0ffee", {"own.site"}, false, false});
  ASSERT_TRUE(expected);
  EXPECT_EQ(connect.profile, expected->profile);
  EXPECT_TRUE(connect.exclude.empty());
  // The state comes from the poll after the connect, which answers "connecting", and not from the
  // success of the connect itself.
  EXPECT_EQ(t.conn(), 1);

  // One toast, naming the first program of the list that runs.
  auto toasts = t.shell.events_named("toast");
  ASSERT_EQ(toasts.size(), 1u);
  // The payload is a JSON string with its quotes, hence the dump. It names "winws" although
  // "GoodbyeDPI.exe" comes first among the processes.
  EXPECT_EQ(toasts[0].payload, json(interceptor_toast("winws")).dump());
}

TEST_F(Toggle, ARefusedConnectEndsWithTheServicesTextAndNoPoll) {
  have_identity_and_config();
  t.set_conn(0);
  t.service.answer = [](const Request&) -> Result<Response> { return Response{.ok = false}; };
  auto outcome = toggle();
  ASSERT_FALSE(outcome);
  // A refusal without a text is still a failure, with an empty message.
  EXPECT_EQ(outcome.error().text(), "");
  t.service.answer = [](const Request&) -> Result<Response> {
    return Response{.ok = false, .error = "profile: no relay"};
  };
  outcome = toggle();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "profile: no relay");
  // The second press connects again: a refusal leaves no state behind that would make the routine
  // disconnect.
  EXPECT_EQ(t.service.commands(), (std::vector<std::string>{"connect", "connect"}));
}

TEST(ToggleWithAccount, AFirstConnectRegistersAndFetchesTheConfiguration) {
  fake::FakeAccountServer server;
  server.set_config_payload(CONFIG);
  TestApp t(&server);
  t.service.answer_status("up");

  auto outcome = run(t.io, toggle_connection(*t.app));
  ASSERT_TRUE(outcome) << outcome.error().text();

  ASSERT_EQ(server.registrations().size(), 1u);
  const auto device = t.core->device();
  ASSERT_TRUE(device);
  // The new identity is also written to the data folder, where a later start can read it.
  EXPECT_TRUE(std::filesystem::exists(t.data_dir() / "device.txt"));
  const auto connect = std::get<Request::Connect>(t.service.requests().at(0).cmd);
  EXPECT_NE(connect.profile.find("client_key=" + device->key + "\n"), std::string::npos);
  EXPECT_NE(connect.profile.find("relay=https://r2.example/t\n"), std::string::npos);
  // The fetch before the connect and the refresh after it.
  int fetches = 0;
  for (const auto& r : server.requests()) fetches += r.target == "/v1/config";
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(t.conn(), 2);
}

TEST(ToggleWithAccount, FailuresBeforeTheConnect) {
  {
    TestApp t;  // no account server at all
    auto outcome = run(t.io, toggle_connection(*t.app));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "no backend address");
  }
  fake::FakeAccountServer server;
  server.set_config_payload(CONFIG);
  TestApp t(&server);
  // Queued answers are used in order: this one for the registration, the next for the
  // configuration.
  server.answer_next(fake::CannedAnswer(201, R"({"device_id":"d1","token":"t1"})"));
  server.answer_next(fake::CannedAnswer(503, "{}"));
  auto outcome = run(t.io, toggle_connection(*t.app));
  ASSERT_FALSE(outcome);
  // A failed fetch ends the routine here because there is no configuration to build a profile
  // from. After a connect, a failed refresh is ignored.
  EXPECT_EQ(outcome.error().text(), "config: HTTP 503");
  EXPECT_TRUE(t.service.requests().empty());
}

TEST_F(Toggle, ReconnectOnlyWhenUp) {
  have_identity_and_config();
  // Every state but 2 counts as success with nothing to do, including a missing service and an
  // unknown state.
  for (std::uint8_t state : {0, 1, 3, 4, 255}) {
    t.set_conn(state);
    EXPECT_TRUE(run(t.io, reconnect_if_up(*t.app)));
  }
  EXPECT_TRUE(t.service.requests().empty());

  t.set_conn(2);
  // This answer moves the state from up to disconnected after the first run, so the second one
  // connects. It is also what the last poll reads.
  t.service.answer_status("disconnected");
  EXPECT_TRUE(run(t.io, reconnect_if_up(*t.app)));
  EXPECT_EQ(t.service.commands(),
            (std::vector<std::string>{"disconnect", "status", "connect", "status"}));

  // The first error of the two runs.
  t.set_conn(2);
  t.service.clear();
  t.service.answer = [](const Request& r) -> Result<Response> {
    // The disconnect passes and the connect is refused, so the error of the second run becomes the
    // result.
    if (std::holds_alternative<Request::Connect>(r.cmd))
      return Response{.ok = false, .error = "profile: no relay"};
    return Response{.ok = true, .state = "disconnected"};
  };
  auto failed = run(t.io, reconnect_if_up(*t.app));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "profile: no relay");
}

TEST_F(Toggle, QuitExitsAfterFiveSecondsWhenTheServiceDoesNotAnswer) {
  t.service.hang = true;
  // Spawned instead of awaited because the service never answers: the routine goes on when the
  // test moves the clock.
  asio::co_spawn(t.io, quit_task(*t.app), asio::detached);
  rt::run_until_idle(t.io);
  // 4,999 ms are not enough; the next millisecond completes the 5,000 of the limit.
  rt::advance_and_run(t.io, t.clock, std::chrono::milliseconds(4999));
  EXPECT_FALSE(t.shell.exit_code);
  rt::advance_and_run(t.io, t.clock, std::chrono::milliseconds(1));
  EXPECT_EQ(t.shell.exit_code, 0);
  EXPECT_EQ(t.service.commands(), (std::vector<std::string>{"disconnect"}));
}

TEST_F(Toggle, QuitExitsAtOnceWhenThePipeIsMissing) {
  t.service.fail_all();
  // The clock is not moved here, so a failed call has to end the wait by itself. The exit code is
  // 0 all the same.
  run(t.io, quit_task(*t.app));
  EXPECT_EQ(t.shell.exit_code, 0);
}

}  // namespace
}  // namespace zq::app
