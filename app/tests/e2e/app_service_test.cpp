// The application core against the real service program, run in a network namespace the test
// creates, and the fake account server: register, fetch the signed configuration, connect over
// the control pipe, read the service's log, send a support report, report a crash of the service.
// Needs root; skips elsewhere.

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
#include "platform/testing/test_namespace.hpp"
#include "proto/encoding.hpp"
#include "proto/mlkem768.hpp"

namespace zq::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run;

const std::string SERVICE_PROGRAM = std::string(ORLUNE_BINARY_DIR) + "/windows/bin/orlune-service";

// A configuration whose server key is well formed: an X25519 key and an ML-KEM-768 encapsulation key.
std::string config_payload(const json& relays) {
  proto::mlkem768::Seed d{}, z{};
  d[0] = 7;
  const auto pair = proto::mlkem768::generate_key_pair(d, z);
  Bytes key(32, 0x42);
  key.insert(key.end(), pair.encaps_key.bytes().begin(), pair.encaps_key.bytes().end());
  return json{{"server_pub", proto::hex_encode(key)}, {"relays", relays}, {"ru_preset", {{"sites", {"vk.com"}}}}}.dump();
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// orlune-service console inside a namespace; killed at the end if still running.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& netns, const fs::path& data_dir, const fs::path& socket) {
    std::vector<std::string> args = {"ip", "netns", "exec", netns, SERVICE_PROGRAM, "console"};
    std::vector<std::string> environment = {"ORLUNE_DATA_DIR=" + data_dir.string(), "ORLUNE_SOCKET=" + socket.string(),
                                            "ORLUNE_GROUP=", "ORLUNE_PROBE_RESOLVERS=127.0.0.1:9",
                                            "ORLUNE_NETNS_GUARD=1", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) environment.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    started_ = ::posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServiceProcess() {
    if (pid_ > 0) end(SIGKILL);
  }
  bool started() const { return started_; }

  // Sends `signal` and waits; the exit code, or -signal when killed by it.
  int end(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

struct AppAndService : ::testing::Test {
  void SetUp() override {
    if (!fs::exists(SERVICE_PROGRAM)) GTEST_SKIP() << "orlune-service is not built";
    ns = platform::testing::TestNamespace::create();
    if (!ns) GTEST_SKIP() << platform::testing::TestNamespace::skip_reason();
    service_dir = t.service_dir();
    socket = t.dir.path() / "orlune.sock";
    pipe.emplace(socket, rt::SystemClock::instance());
    app.emplace(App{*t.core, t.shell, t.autostart, *pipe, t.opener, t.clipboard, t.updater, t.google,
                    AppPaths{t.data_dir(), service_dir, socket}, t.io.get_executor()});
  }

  // Starts the service and waits (real time: it is another process) until it answers.
  void start_service() {
    service.emplace(ns->name(), service_dir, socket);
    ASSERT_TRUE(service->started());
    for (int i = 0; i < 1000; ++i) {
      if (run(t.io, pipe_request(socket, rt::SystemClock::instance(), STATUS_REQUEST))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the service did not answer within 10 s";
  }

  std::optional<CommandAnswer> command(std::string name, json args = json::object()) {
    std::optional<CommandAnswer> answer;
    dispatch_command(*app, CommandCall{std::move(name), std::move(args), [&](CommandAnswer a) { answer = std::move(a); }});
    t.io.restart();
    while (!answer && t.io.run_one() > 0) {
    }
    return answer;
  }

  fake::FakeAccountServer server;
  testing::TestApp t{&server};
  std::unique_ptr<platform::testing::TestNamespace> ns;
  fs::path service_dir;
  fs::path socket;
  std::optional<PipeClient> pipe;
  std::optional<App> app;
  std::optional<ServiceProcess> service;
};

TEST_F(AppAndService, RegisterConnectReadTheLogReportAndReportACrash) {
  // No relay: the real service refuses the real profile after reading the whole request, which
  // carries the full exclusion list with "ru_direct" on.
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
  EXPECT_NE(log_text.find("service: connect failed: profile: no relay"), std::string::npos) << log_text;
  auto sent = command("api", {{"method", "POST"}, {"path", "/v1/reports"}, {"body", {{"log", log_text}, {"text", "no tunnel"}}}});
  ASSERT_TRUE(sent && *sent) << (sent && !*sent ? sent->error() : "");
  EXPECT_EQ(json::parse((*sent)->text)["code"], 201);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["log"], log_text);

  // A service that is killed and started again leaves a crash marker, reported once with the log.
  EXPECT_EQ(service->end(SIGKILL), -SIGKILL);
  run(t.io, poll_status(*app));
  EXPECT_EQ(t.conn(), 4);
  EXPECT_EQ(t.shell.tooltips.back(), "Orlune — " + ui_text("win_no_service"));
  start_service();
  run(t.io, crash_report_step(*app));
  run(t.io, crash_report_step(*app));
  ASSERT_EQ(crashes.size(), 1u);
  const std::string marker = read_file(service_dir / "last-crash");
  EXPECT_EQ(crashes[0]["message"], "at " + marker);
  EXPECT_NE(crashes[0]["trace"].get<std::string>().find("service: the previous run ended abnormally"), std::string::npos);
  EXPECT_EQ(t.state([](CoreState& s) { return s.settings["crash_reported"]; }), marker);

  // Quitting disconnects and exits.
  run(t.io, quit_task(*app));
  EXPECT_EQ(t.shell.exit_code, 0);
  EXPECT_EQ(service->end(SIGINT), 0);
}

}  // namespace
}  // namespace zq::app
