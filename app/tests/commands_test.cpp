/*
 * Sends named commands with JSON arguments through the dispatcher and checks the JSON text or the
 * error text that comes back. An answer arrives through a callback, at once or from a later task,
 * so the helpers run the io context until it is there. Effects beyond the answer are read from the
 * fakes and from the core's state. The last two tests cover the command that forwards requests to
 * the account server, whose path has to pass a check before anything is sent.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include "app/status.hpp"
#include "app/tests/fakes.hpp"

namespace zq::app {
namespace {

using nlohmann::json;
using testing::TestApp;
using win::Request;
using win::Response;

// Dispatches a call and runs the application's tasks until it is answered.
struct Commands : ::testing::Test {
  TestApp t;

  std::optional<CommandAnswer> call(std::string name, json args = json::object()) {
    // The callback refers to this local variable, so it must not run after call() has returned.
    std::optional<CommandAnswer> answer;
    dispatch_command(*t.app, CommandCall{std::move(name), std::move(args), [&](CommandAnswer a) {
                                           EXPECT_FALSE(answer.has_value()) << "answered twice";
                                           answer = std::move(a);
                                         }});
    // A context that ran out of work counts as stopped, and run_one would then return 0 at once.
    // Every call after the first depends on this restart.
    t.io.restart();
    // Stops at the answer, leaving later tasks queued for the next call. When no work is left
    // run_one returns 0, so a command that dropped its callback gives an empty optional instead of
    // an endless loop.
    while (!answer && t.io.run_one() > 0) {
    }
    return answer;
  }
  // A missing or rejected answer also comes back as JSON null, which equals the result of a
  // command without a value. The failed expectation is what tells the two apart.
  json value(std::string name, json args = json::object()) {
    auto answer = call(std::move(name), std::move(args));
    EXPECT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
    return answer && *answer ? json::parse((*answer)->text) : json();
  }
  std::string rejection(std::string name, json args = json::object()) {
    auto answer = call(std::move(name), std::move(args));
    // Two levels are tested: the optional says whether an answer came at all, and the value inside
    // says whether it was a success.
    EXPECT_TRUE(answer && !*answer);
    return answer && !*answer ? answer->error() : std::string();
  }
};

TEST_F(Commands, UnknownNamesAreNotTheTables) {
  EXPECT_EQ(rejection("Snapshot"), "Command Snapshot not found");
  // Names are compared exactly, so a trailing space makes another name, and the text repeats it
  // unchanged with both spaces.
  EXPECT_EQ(rejection("snapshot "), "Command snapshot  not found");
  EXPECT_EQ(rejection("plugin:updater|check"), "Command plugin:updater|check not found");
  std::optional<CommandAnswer> answer;
  // At this level an unknown name is reported by the return value and the callback stays unused,
  // so the caller is still free to give the one answer.
  EXPECT_FALSE(invoke_handler(
      *t.app, {"nope", json::object(), [&](CommandAnswer a) { answer = std::move(a); }}));
  EXPECT_FALSE(answer);
}

TEST_F(Commands, ArgumentErrorsRejectWithoutRunningTheBody) {
  EXPECT_EQ(rejection("set_ru_direct", {{"on", "yes"}}),
            "invalid args `on` for command `set_ru_direct`: invalid type: string \"yes\", expected "
            "a boolean");
  EXPECT_EQ(rejection("set_ru_direct"),
            "invalid args `on` for command `set_ru_direct`: command set_ru_direct missing required "
            "key on");
  // A list is checked element by element, and one wrong element refuses the whole list: "a.ru" is
  // not stored either.
  EXPECT_EQ(rejection("set_own_sites", {{"sites", json::array({"a.ru", 5})}}),
            "invalid args `sites` for command `set_own_sites`: invalid type: integer `5`, expected "
            "a string");
  EXPECT_EQ(rejection("panel_height", {{"height", "412"}}),
            "invalid args `height` for command `panel_height`: invalid type: string \"412\", "
            "expected f64");
  EXPECT_EQ(rejection("api", {{"method", "GET"}}),
            "invalid args `path` for command `api`: command api missing required key path");
  // Arguments are converted before the body runs, so a refused call leaves no setting, no panel
  // height and no request to the service behind.
  EXPECT_FALSE(t.state([](CoreState& s) {
    return s.settings.contains("ru_direct") || s.settings.contains("own_sites");
  }));
  EXPECT_TRUE(t.shell.panel_heights.empty());
  EXPECT_TRUE(t.service.requests().empty());
}

TEST_F(Commands, SnapshotAnswersTheSnapshotInItsOwnOrder) {
  auto answer = call("snapshot");
  ASSERT_TRUE(answer && *answer);
  // The texts are compared without parsing them, because the parsed JSON type sorts its keys and
  // would hide a change of order.
  EXPECT_EQ((*answer)->text, snapshot_to_json(build_snapshot(*t.core)));
}

TEST_F(Commands, OpenUrlOnlyForItsSchemes) {
  for (const char* url :
       {"https://orlune.example/help", "mailto:help@orlune.example", "tg://resolve?domain=x"}) {
    EXPECT_EQ(value("open_url", {{"url", url}}), nullptr);
  }
  for (const char* url : {"http://orlune.example", "HTTPS://orlune.example", "file:///etc/passwd",
                          "/usr/bin/xterm", "tg:/", "", "javascript:alert(1)", " https://x"}) {
    // A refused address is answered with null just like an opened one; the difference shows in the
    // opener's list alone.
    EXPECT_EQ(value("open_url", {{"url", url}}), nullptr);
  }
  EXPECT_EQ(t.opener.opened,
            (std::vector<std::string>{"https://orlune.example/help", "mailto:help@orlune.example",
                                      "tg://resolve?domain=x"}));
}

TEST_F(Commands, TheClipboardAnswersWhenItsOwnerHasAnswered) {
  t.clipboard.answer_later = true;
  std::optional<CommandAnswer> answer;
  dispatch_command(*t.app, CommandCall{"clipboard_text", json::object(),
                                       [&](CommandAnswer a) { answer = std::move(a); }});
  EXPECT_FALSE(answer);  // the dispatcher returned without waiting for the clipboard
  ASSERT_EQ(t.clipboard.held.size(), 1u);
  // The length is given because a plain C string would end at the zero byte: 7 bytes of "code 42",
  // the zero and 4 of "rest" make 12. The answer stops before the zero. It comes directly from
  // this call, with no run of the io context in between.
  t.clipboard.held[0](std::string("code 42\0rest", 12));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->text, "\"code 42\"");
}

TEST_F(Commands, SmallSystemCommands) {
  EXPECT_EQ(value("os_version"), "6.1.0-18-amd64");
  EXPECT_EQ(value("device_model"), "ThinkPad X1 Carbon Gen 11");
  EXPECT_EQ(value("clipboard_text"), "");
  t.clipboard.content = std::string("code 1234\0rest", 14);
  EXPECT_EQ(value("clipboard_text"), "code 1234");
  // A fraction is used because the height is a floating-point argument and has to reach the shell
  // without rounding.
  EXPECT_EQ(value("panel_height", {{"height", 412.5}}), nullptr);
  EXPECT_EQ(t.shell.panel_heights, std::vector<double>{412.5});
  EXPECT_EQ(value("open_window"), nullptr);
  EXPECT_EQ(value("hide_panel"), nullptr);
  EXPECT_EQ(t.shell.shown, 1);
  EXPECT_EQ(t.shell.panel_hidden, 1);
}

TEST_F(Commands, CoreStatusAnswersTheDetailOrNothing) {
  t.service.answer = [](const Request&) -> Result<Response> {
    return Response{.ok = true, .state = "up", .detail = "up tcp=3 udp=1"};
  };
  EXPECT_EQ(value("core_status"), "up tcp=3 udp=1");
  t.service.answer_status("disconnected");
  EXPECT_EQ(value("core_status"), "");
  // A service that cannot be reached gives the same empty text as one without a tunnel, not a
  // rejection, so a caller cannot tell these cases apart by this answer.
  t.service.fail_all();
  EXPECT_EQ(value("core_status"), "");
}

TEST_F(Commands, PowerAndSettingsReconnectWhenUp) {
  t.set_conn(4);
  // In state 4 the command is rejected with the text for a missing service.
  EXPECT_EQ(rejection("power"), ui_text("win_no_service"));

  t.set_conn(2);
  t.state([](CoreState& s) {
    s.device = win::DeviceIdentity{"d", "t", "k"};
    s.config = R"({"server_pub":"aa","relays":[{"url":"https://r","fallback":[]}]})";
  });
  t.service.answer_status("disconnected");
  EXPECT_EQ(value("set_own_sites", {{"sites", json::array()}}), nullptr);
  EXPECT_EQ(t.state([](CoreState& s) { return s.settings["own_sites"]; }), json::array());
  // The running tunnel takes up the new list through a full reconnect: a disconnect and a connect,
  // each followed by a status poll.
  EXPECT_EQ(t.service.commands(),
            (std::vector<std::string>{"disconnect", "status", "connect", "status"}));

  // Not up: stored, nothing else.
  t.service.clear();
  // The last poll above reported "disconnected" and the state followed, so this call finds no
  // tunnel to restart.
  EXPECT_EQ(value("set_ru_direct", {{"on", true}}), nullptr);
  EXPECT_TRUE(t.core->setting_bool("ru_direct"));
  EXPECT_TRUE(t.service.requests().empty());

  // A failed reconnect rejects, and the setting stays.
  t.set_conn(2);
  t.service.fail_all();
  // The setting is stored before the reconnect is tried and is not rolled back when that fails.
  EXPECT_EQ(rejection("set_ru_direct", {{"on", false}}), "No such file or directory (os error 2)");
  EXPECT_FALSE(t.core->setting_bool("ru_direct"));
  // setting_bool also gives false for a key that was never stored, so the stored value itself is
  // looked at.
  EXPECT_TRUE(t.state([](CoreState& s) { return s.settings["ru_direct"].is_boolean(); }));
}

TEST_F(Commands, ShellFacilities) {
  EXPECT_EQ(value("check_update"), json::parse(R"({"notes":null,"version":"0.2.0"})"));
  EXPECT_EQ(rejection("install_update"), "update: no package");
  EXPECT_EQ(value("google_sign_in"), json::parse(R"({"body":"cancelled","code":0})"));
  EXPECT_EQ(value("core_log"), "");
  // Without a device identity this command is rejected; it does not register one, while a connect
  // does.
  EXPECT_EQ(rejection("refresh"), "not registered");
}

TEST(CommandsApi, PathsThatCouldLeaveTheAccountServerAreRefused) {
  // After a host name, a leading "@" would turn that host into user information and "//" would
  // name a new host. A line break would end the request line and start a header.
  for (const char* path :
       {"//evil.example/v1", "@evil.example/v1", "v1/account", "", "/v1/a\r\nHost: x", "/v1/a\n"}) {
    EXPECT_FALSE(api_path_allowed(path)) << path;
  }
  // An encoded slash and a query are part of an ordinary path and stay allowed.
  for (const char* path :
       {"/v1/account", "/", "/v1/messages/a%2Fb/seen", "/v1/pair/status?code=1"}) {
    EXPECT_TRUE(api_path_allowed(path)) << path;
  }
}

TEST(CommandsApi, RequestsGoToTheAccountServerWithOrWithoutABody) {
  fake::FakeAccountServer server;
  TestApp t(&server);
  auto call = [&](json args) {
    std::optional<CommandAnswer> answer;
    dispatch_command(*t.app, CommandCall{"api", std::move(args),
                                         [&](CommandAnswer a) { answer = std::move(a); }});
    t.io.restart();
    while (!answer && t.io.run_one() > 0) {
    }
    return *answer;
  };
  auto refused = call({{"method", "GET"}, {"path", "@127.0.0.2/v1/account"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "api: bad path");
  // The path is checked before the device is registered, so a refused call causes no traffic at
  // all.
  EXPECT_TRUE(server.requests().empty());

  auto account = call({{"method", "GET"}, {"path", "/v1/account"}});
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(json::parse(account->text)["code"], 200);
  // A body of null counts as no body: the request recorded for it below is as empty as the one
  // without the argument.
  ASSERT_TRUE(call({{"method", "GET"}, {"path", "/v1/account"}, {"body", nullptr}}));
  ASSERT_TRUE(call({{"method", "POST"}, {"path", "/v1/auth/logout"}, {"body", {{"all", true}}}}));

  auto requests = server.requests();
  // Three forwarded calls plus the registration and the configuration fetch make five. The
  // registration is caused by the first forwarded call, since the application starts without an
  // identity.
  ASSERT_EQ(requests.size(), 5u);  // the registration first, the configuration after the sign-out
  EXPECT_EQ(requests[0].target, "/v1/devices");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].field("content-type"));
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[3].body, R"({"all":true})");
  EXPECT_EQ(requests[4].target, "/v1/config");
}

}  // namespace
}  // namespace zq::app
