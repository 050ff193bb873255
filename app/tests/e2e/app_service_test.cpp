// The application core against the real service program, run in a network namespace the test
// creates, and the fake account server: register, fetch the signed configuration, connect over
// the control pipe, read the service's log, send a support report, report a crash of the service;
// and the power button taking the tunnel up through the test relay and down again. Needs root;
// skips elsewhere.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/background.hpp"
#include "app/commands.hpp"
#include "app/connect.hpp"
#include "app/pipe_client.hpp"
#include "app/status.hpp"
#include "app/tests/fakes.hpp"
#include "core/tests/e2e/console_service.hpp"
#include "core/tests/e2e/world_network.hpp"
#include "platform/testing/test_namespace.hpp"
#include "proto/encoding.hpp"
#include "proto/mlkem768.hpp"

namespace zq::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run;

using e2e::SERVICE_PROGRAM;

// A configuration whose server key is well formed: an X25519 key and an ML-KEM-768 encapsulation
// key.
std::string config_payload(const json& relays, std::string server_pub = {}) {
  if (server_pub.empty()) {
    proto::mlkem768::Seed d{}, z{};
    d[0] = 7;
    const auto pair = proto::mlkem768::generate_key_pair(d, z);
    Bytes key(32, 0x42);
    key.insert(key.end(), pair.encaps_key.bytes().begin(), pair.encaps_key.bytes().end());
    server_pub = proto::hex_encode(key);
  }
  return json{
      {"server_pub", server_pub}, {"relays", relays}, {"ru_preset", {{"sites", {"vk.com"}}}}}
      .dump();
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct AppAndService : ::testing::Test {
  void SetUp() override {
    if (!fs::exists(SERVICE_PROGRAM)) GTEST_SKIP() << "orlune-service is not built";
    service_dir = t.service_dir();
    socket = t.dir.path() / "orlune.sock";
    pipe.emplace(socket, rt::SystemClock::instance());
    app.emplace(App{*t.core, t.shell, t.autostart, *pipe, t.opener, t.clipboard, t.updater,
                    t.google, AppPaths{t.data_dir(), service_dir, socket}, t.io.get_executor()});
  }

  // Starts the service in `netns` and waits (real time: it is another process) until it answers.
  void start_service() {
    service.emplace(
        e2e::ConsoleServiceOptions{netns, service_dir, socket, resolv_conf, extra_roots});
    ASSERT_TRUE(service->started());
    for (int i = 0; i < 1000; ++i) {
      if (run(t.io, pipe_request(socket, rt::SystemClock::instance(), STATUS_REQUEST))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the service did not answer within 10 s";
  }

  std::optional<CommandAnswer> command(std::string name, json args = json::object()) {
    std::optional<CommandAnswer> answer;
    dispatch_command(*app, CommandCall{std::move(name), std::move(args),
                                       [&](CommandAnswer a) { answer = std::move(a); }});
    t.io.restart();
    while (!answer && t.io.run_one() > 0) {
    }
    return answer;
  }

  fake::FakeAccountServer server;
  testing::TestApp t{&server};
  std::string netns;
  fs::path resolv_conf;
  std::optional<fs::path> extra_roots;
  fs::path service_dir;
  fs::path socket;
  std::optional<PipeClient> pipe;
  std::optional<App> app;
  std::optional<e2e::ConsoleService> service;
};

TEST_F(AppAndService, RegisterConnectReadTheLogReportAndReportACrash) {
  // No relay: the real service refuses the real profile after reading the whole request, which
  // carries the full exclusion list with "ru_direct" on.
  auto ns = platform::testing::TestNamespace::create();
  if (!ns) GTEST_SKIP() << platform::testing::TestNamespace::skip_reason();
  netns = ns->name();
  resolv_conf = t.dir.path() / "resolv.conf";
  server.set_config_payload(config_payload(json::array()));
  std::vector<json> reports, crashes;
  server.set_route("POST", "/v1/reports", [&](const fake::RecordedRequest& r) {
    reports.push_back(json::parse(r.body));
    return fake::CannedAnswer(201, "{}");
  });
  server.set_route("POST", "/v1/crashes", [&](const fake::RecordedRequest& r) {
    crashes.push_back(json::parse(r.body));
    return fake::CannedAnswer(201, "{}");
  });
  t.core->set_setting("ru_direct", true);
  start_service();

  run(t.io, poll_status(*app));
  EXPECT_EQ(t.conn(), 0);
  EXPECT_EQ(json::parse(t.shell.events_named("state").back().payload)["state"], "disconnected");

  // The power button: the device registers, fetches and checks the configuration, and connects.
  auto power = command("power");
  ASSERT_TRUE(power && !*power);
  EXPECT_EQ(power->error(), "profile: no relay");
  EXPECT_EQ(server.registrations().size(), 1u);
  EXPECT_TRUE(t.state([](CoreState& s) { return s.device.has_value() && s.config.has_value(); }));
  EXPECT_EQ(command("core_status")->value().text, "\"\"");

  // The service's log, as the diagnostics page and a support report read it.
  auto log = command("core_log");
  ASSERT_TRUE(log && *log);
  const std::string log_text = json::parse((*log)->text).get<std::string>();
  EXPECT_NE(log_text.find("service: started"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("service: connect failed: profile: no relay"), std::string::npos)
      << log_text;
  auto sent = command("api", {{"method", "POST"},
                              {"path", "/v1/reports"},
                              {"body", {{"log", log_text}, {"text", "no tunnel"}}}});
  ASSERT_TRUE(sent && *sent) << (sent && !*sent ? sent->error() : "");
  EXPECT_EQ(json::parse((*sent)->text)["code"], 201);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["log"], log_text);

  // A service that is killed and started again leaves a crash marker, reported once with the log.
  EXPECT_EQ(service->end(SIGKILL).first, -SIGKILL);
  run(t.io, poll_status(*app));
  EXPECT_EQ(t.conn(), 4);
  EXPECT_EQ(t.shell.tooltips.back(), "Orlune — " + ui_text("win_no_service"));
  start_service();
  run(t.io, crash_report_step(*app));
  run(t.io, crash_report_step(*app));
  ASSERT_EQ(crashes.size(), 1u);
  const std::string marker = read_file(service_dir / "last-crash");
  EXPECT_EQ(crashes[0]["message"], "at " + marker);
  EXPECT_NE(
      crashes[0]["trace"].get<std::string>().find("service: the previous run ended abnormally"),
      std::string::npos);
  EXPECT_EQ(t.state([](CoreState& s) { return s.settings["crash_reported"]; }), marker);

  // Quitting disconnects and exits.
  run(t.io, quit_task(*app));
  EXPECT_EQ(t.shell.exit_code, 0);
  EXPECT_EQ(service->end(SIGINT).first, 0);
}

TEST_F(AppAndService, ThePowerButtonBringsTheTunnelUpThroughTheTestRelayAndTakesItDown) {
  std::string why;
  auto world = e2e::WorldNetwork::create(why, 0);
  if (!world) GTEST_SKIP() << why;
  ASSERT_TRUE(world->start_relay());
  netns = world->client_ns();
  resolv_conf = world->resolv_conf();
  extra_roots = world->relay_ca();
  server.set_config_payload(
      config_payload(json::array({{{"url", e2e::RELAY_URL}, {"fallback", json::array()}}}),
                     e2e::relay_keys().server_pub_hex));
  start_service();

  auto power = command("power");
  ASSERT_TRUE(power && *power) << (power ? power->error() : "no answer");
  // The status poll, once a second in the application, until the tunnel is up.
  ASSERT_TRUE(e2e::eventually([&] {
    run(t.io, poll_status(*app));
    return t.conn() == static_cast<int>(ConnState::Up);
  })) << +t.conn();
  EXPECT_EQ(json::parse(t.shell.events_named("state").back().payload)["state"], "up");
  EXPECT_EQ(world->curl({"http://" + e2e::INET_ADDRESS + "/"}), e2e::RELAY_INET_ADDRESS);

  // The power button again: the service disconnects and the state follows.
  power = command("power");
  ASSERT_TRUE(power && *power) << (power ? power->error() : "no answer");
  EXPECT_EQ(t.conn(), static_cast<int>(ConnState::Disconnected));
  EXPECT_NE(world->net->inside->ip({"link", "show", "Orlune"}), 0);
  auto [code, output] = service->end(SIGINT);
  EXPECT_EQ(code, 0);
  EXPECT_NE(output.find(" INFO service: connected"), std::string::npos) << output;
  EXPECT_NE(output.find(" INFO service: disconnected"), std::string::npos) << output;
}

}  // namespace
}  // namespace zq::app
