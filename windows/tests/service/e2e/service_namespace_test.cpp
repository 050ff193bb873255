// The real orlune-service in console mode inside a network namespace that looks like a machine on
// a network, driven over its control socket: stale routes of an earlier run are removed, connect
// brings up the adapter with bypass routes for the exclusion list, a second connect replaces the
// engine, disconnect removes it all again, and the log tells the story. Needs root; skips
// elsewhere.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/net_types.hpp"
#include "platform/testing/test_namespace.hpp"
#include "proto/encoding.hpp"
#include "proto/mlkem768.hpp"
#include "windows/pipe_messages.hpp"
#include "windows/tests/service/test_support.hpp"

namespace zq::win {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestNetwork;
using nlohmann::json;

const std::string SERVICE_PROGRAM = std::string(ORLUNE_BINARY_DIR) + "/windows/bin/orlune-service";

// A profile the engine accepts; its relay in the outside namespace does not answer.
std::string test_profile() {
  proto::mlkem768::Seed d{}, z{};
  d[0] = 3;
  const auto pair = proto::mlkem768::generate_key_pair(d, z);
  Bytes server(32, 0x42);
  server.insert(server.end(), pair.encaps_key.bytes().begin(), pair.encaps_key.bytes().end());
  return "relay=https://198.18.0.1:9/t\nserver_pub=" + proto::hex_encode(server) +
         "\nclient_key=" + proto::hex_encode(Bytes(32, 0x11)) + "\n";
}

// Runs a program and returns what it wrote to standard output.
std::string output_of(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const bool spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (spawned) ::waitpid(pid, nullptr, 0);
  return text;
}

// orlune-service console inside the namespace.
class ConsoleService {
 public:
  ConsoleService(const std::string& netns, const test::TempDir& dir) {
    std::vector<std::string> args = {"ip", "netns", "exec", netns, SERVICE_PROGRAM, "console"};
    std::vector<std::string> environment = {"ORLUNE_DATA_DIR=" + dir.path().string(),
                                            "ORLUNE_SOCKET=" + (dir / "orlune.sock").string(), "ORLUNE_GROUP=",
                                            "ORLUNE_PROBE_RESOLVERS=127.0.0.1:9", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // No ORLUNE_NETNS_GUARD: the program starts inside the test namespace ("ip netns exec"
    // fails rather than run it anywhere else), and the guard takes its starting namespace for
    // the machine's own.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) environment.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    EXPECT_EQ(::posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output_ = fds[0];
  }
  ~ConsoleService() {
    if (pid_ > 0) end(SIGKILL);
    ::close(output_);
  }

  // Sends `signal`; the exit code (-signal when killed by it) and what the program printed.
  std::pair<int, std::string> end(int signal) {
    ::kill(pid_, signal);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(output_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), text};
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

TEST(ServiceInANamespace, ConnectsReplacesAndDisconnectsOverTheControlSocket) {
  if (!fs::exists(SERVICE_PROGRAM)) GTEST_SKIP() << "orlune-service is not built";
  auto net = TestNetwork::create();
  if (!net) GTEST_SKIP() << platform::testing::TestNamespace::skip_reason();
  const auto& inside = *net->inside;
  auto routes = [&](std::string family, std::string what) {
    return output_of({"ip", "-n", inside.name(), family, "route", "show", what});
  };
  auto adapter_exists = [&] { return inside.ip({"link", "show", "Orlune"}) == 0; };

  // A bypass route that a killed run left behind.
  ASSERT_EQ(inside.ip({"route", "add", "172.16.0.0/12", "via", "198.18.0.1", "metric", "47", "proto",
                       std::to_string(platform::ROUTE_PROTOCOL)}),
            0);

  test::TempDir dir;
  ConsoleService service(inside.name(), dir);
  const fs::path socket = dir / "orlune.sock";
  ASSERT_TRUE(test::wait_for_service(socket));
  EXPECT_EQ(routes("-4", "172.16.0.0/12"), "");

  test::Client client(socket);
  const std::string connect = serialize_request(
      {Request::Connect{test_profile(), {"10.0.0.0/8", " 192.168.0.0/16 ", "2001:db8:77::/48", "10.0.0.0", "x/8"}}});
  EXPECT_EQ(client.exchange(connect), R"({"ok":true})");
  EXPECT_TRUE(adapter_exists());
  EXPECT_NE(routes("-4", "10.0.0.0/8").find("via 198.18.0.1 dev phys0"), std::string::npos) << routes("-4", "");
  EXPECT_NE(routes("-4", "192.168.0.0/16").find("metric 47"), std::string::npos);
  EXPECT_NE(routes("-6", "2001:db8:77::/48").find("via 2001:db8:18::1"), std::string::npos) << routes("-6", "");

  auto status = json::parse(client.exchange(R"({"cmd":"status"})").value_or("{}"));
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["state"], "connecting");
  EXPECT_EQ(status["detail"].get<std::string>().rfind("connecting tcp=0 udp=0 ", 0), 0u) << status;

  // Connect while connected: one engine at a time, the new exclusion list only.
  const std::string again = serialize_request({Request::Connect{test_profile(), {"10.0.0.0/8"}}});
  EXPECT_EQ(client.exchange(again), R"({"ok":true})");
  EXPECT_TRUE(adapter_exists());
  EXPECT_EQ(routes("-4", "192.168.0.0/16"), "");
  EXPECT_NE(routes("-4", "10.0.0.0/8"), "");

  EXPECT_EQ(client.exchange(R"({"cmd":"disconnect"})"), R"({"ok":true})");
  EXPECT_FALSE(adapter_exists());
  EXPECT_EQ(routes("-4", "10.0.0.0/8"), "");
  EXPECT_EQ(client.exchange(R"({"cmd":"status"})"), R"({"ok":true,"state":"disconnected"})");

  auto logs = json::parse(client.exchange(R"({"cmd":"logs"})").value_or("{}"));
  const std::string text = logs["logs"];
  for (const char* line : {"service: started", "service: removed 1 routes left by an earlier run",
                           "bypass: 3 of 5 networks around the tunnel", "service: connected", "service: disconnected"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // A refused connect keeps nothing running.
  EXPECT_EQ(client.exchange(R"({"cmd":"connect","profile":"relay=https://r/\n"})"),
            R"({"ok":false,"error":"profile: missing server_pub"})");
  EXPECT_FALSE(adapter_exists());

  auto [code, output] = service.end(SIGINT);
  EXPECT_EQ(code, 0);
  EXPECT_NE(output.find("service: stopped"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(dir / "running"));
}

}  // namespace
}  // namespace zq::win
