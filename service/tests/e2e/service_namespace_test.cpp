// The real orlune-service in console mode inside a network namespace that looks like a machine on
// a network, driven over its control socket: stale routes of an earlier run are removed, connect
// brings up the adapter with bypass routes for the exclusion list, a second connect replaces the
// engine, disconnect removes it all again, and the log tells the story. Then the whole way: the
// service trusts the test relay's authority through its extra roots setting, the tunnel comes
// up and real traffic from the client namespace goes through it. Needs root; skips elsewhere.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/pipe_messages.hpp"
#include "core/tests/e2e/console_service.hpp"
#include "core/tests/e2e/world_network.hpp"
#include "platform/net_types.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/test_namespace.hpp"
#include "proto/encoding.hpp"
#include "proto/mlkem768.hpp"
#include "service/tests/test_support.hpp"

namespace zq::win {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::testing::TestNetwork;

using e2e::SERVICE_PROGRAM;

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
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (spawned) ::waitpid(pid, nullptr, 0);
  return text;
}

// orlune-service console in `netns`, its files in `dir`.
e2e::ConsoleService console_service(const std::string& netns, const test::TempDir& dir,
                                    std::optional<fs::path> extra_roots = std::nullopt) {
  std::ofstream(dir / "resolv.conf") << "nameserver 198.18.0.1\n";
  return e2e::ConsoleService(
      {netns, dir.path(), dir / "orlune.sock", dir / "resolv.conf", std::move(extra_roots)});
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One request over a connection of its own: the reply and how long it took.
std::pair<std::string, milliseconds> timed_exchange(const fs::path& socket,
                                                    const std::string& line) {
  const auto start = Clock::now();
  test::Client client(socket);
  std::string reply = client.exchange(line).value_or("(no reply)");
  return {reply, std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
}

// The resolver file that programs in a namespace see ("ip netns exec" mounts it over the usual
// one); removed with the object.
class NamespaceResolvConf {
 public:
  NamespaceResolvConf(const std::string& netns, const std::string& content)
      : dir_(fs::path("/etc/netns") / netns) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "resolv.conf") << content;
  }
  ~NamespaceResolvConf() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  fs::path dir_;
};

// The status reply as JSON.
json status_of(test::Client& client) {
  return json::parse(client.exchange(R"({"cmd":"status"})").value_or("{}"));
}

TEST(ServiceInANamespace, ConnectsReplacesAndDisconnectsOverTheControlSocket) {
  if (!fs::exists(SERVICE_PROGRAM)) GTEST_SKIP() << "orlune-service is not built";
  auto net = TestNetwork::create();
  if (!net) GTEST_SKIP() << platform::testing::TestNamespace::skip_reason();
  const auto& inside = *net->inside;
  auto routes = [&](const std::string& family, const std::string& what) {
    return output_of({"ip", "-n", inside.name(), family, "route", "show", what});
  };
  auto adapter_exists = [&] { return inside.ip({"link", "show", "Orlune"}) == 0; };

  // A bypass route that a killed run left behind.
  ASSERT_EQ(inside.ip({"route", "add", "172.16.0.0/12", "via", "198.18.0.1", "metric", "47",
                       "proto", std::to_string(platform::ROUTE_PROTOCOL)}),
            0);

  test::TempDir dir;
  auto service = console_service(inside.name(), dir);
  const fs::path socket = dir / "orlune.sock";
  ASSERT_TRUE(test::wait_for_service(socket));
  EXPECT_EQ(routes("-4", "172.16.0.0/12"), "");

  test::Client client(socket);
  const std::string connect = serialize_request({Request::Connect{
      test_profile(), {"10.0.0.0/8", " 192.168.0.0/16 ", "2001:db8:77::/48", "10.0.0.0", "x/8"}}});
  EXPECT_EQ(client.exchange(connect), R"({"ok":true})");
  EXPECT_TRUE(adapter_exists());
  EXPECT_NE(routes("-4", "10.0.0.0/8").find("via 198.18.0.1 dev phys0"), std::string::npos)
      << routes("-4", "");
  EXPECT_NE(routes("-4", "192.168.0.0/16").find("metric 47"), std::string::npos);
  EXPECT_NE(routes("-6", "2001:db8:77::/48").find("via 2001:db8:18::1"), std::string::npos)
      << routes("-6", "");

  auto status = status_of(client);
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
                           "bypass: 3 of 5 networks around the tunnel", "service: connected",
                           "service: disconnected"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // A refused connect keeps nothing running and changes nothing: not even a bypass route.
  EXPECT_EQ(
      client.exchange(serialize_request({Request::Connect{"relay=https://r/\n", {"10.0.0.0/8"}}})),
      R"({"ok":false,"error":"profile: missing server_pub"})");
  EXPECT_FALSE(adapter_exists());
  EXPECT_EQ(routes("-4", "10.0.0.0/8"), "");
  auto refused_logs = json::parse(client.exchange(R"({"cmd":"logs"})").value_or("{}"));
  EXPECT_EQ(refused_logs["logs"].get<std::string>().find("bypass:"), std::string::npos)
      << refused_logs;

  auto [code, output] = service.end(SIGINT);
  EXPECT_EQ(code, 0);
  EXPECT_NE(output.find("service: stopped"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(dir / "running"));
}

// The resolver file is ours only while it holds what we wrote: a file that another program writes
// while we are connected, or after the service was killed, stays where it is.
TEST(ServiceInANamespace, AResolverFileWrittenByAnotherProgramIsKept) {
  if (!fs::exists(SERVICE_PROGRAM)) GTEST_SKIP() << "orlune-service is not built";
  auto net = TestNetwork::create(false);
  if (!net) GTEST_SKIP() << platform::testing::TestNamespace::skip_reason();
  test::TempDir dir;
  const fs::path resolv_conf = dir / "resolv.conf";
  const fs::path socket = dir / "orlune.sock";
  const std::string connect = serialize_request({Request::Connect{test_profile(), {}}});
  const auto ours = [&] {
    return platform::testing::read_file(resolv_conf)
               .find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n") != std::string::npos;
  };

  auto service = console_service(net->inside->name(), dir);
  ASSERT_TRUE(test::wait_for_service(socket));
  {
    test::Client client(socket);
    ASSERT_EQ(client.exchange(connect), R"({"ok":true})");
    EXPECT_TRUE(ours());
    platform::testing::write_file(resolv_conf, "nameserver 192.0.2.1\n");  // while connected
    EXPECT_EQ(client.exchange(R"({"cmd":"disconnect"})"), R"({"ok":true})");
    EXPECT_EQ(platform::testing::read_file(resolv_conf), "nameserver 192.0.2.1\n");

    ASSERT_EQ(client.exchange(connect), R"({"ok":true})");
    EXPECT_TRUE(ours());
  }
  service.end(SIGKILL);
  platform::testing::write_file(resolv_conf, "nameserver 192.0.2.2\n");  // after the kill

  e2e::ConsoleService restarted({net->inside->name(), dir.path(), socket, resolv_conf});
  ASSERT_TRUE(test::wait_for_service(socket));
  EXPECT_EQ(platform::testing::read_file(resolv_conf), "nameserver 192.0.2.2\n");
  EXPECT_FALSE(fs::exists(dir / "resolv.conf.orlune-saved"));
  auto [code, output] = restarted.end(SIGINT);
  EXPECT_EQ(code, 0);
  EXPECT_NE(output.find("was changed by another program: kept, saved copy dropped"),
            std::string::npos)
      << output;
}

TEST(ServiceInANamespace, TheTunnelComesUpThroughTheTestRelayAndCarriesCheckedTraffic) {
  if (!fs::exists(SERVICE_PROGRAM)) GTEST_SKIP() << "orlune-service is not built";
  constexpr std::uint64_t bulk = 8 * 1024 * 1024;
  std::string why;
  auto world = e2e::WorldNetwork::create(why, bulk);
  if (!world) GTEST_SKIP() << why;
  ASSERT_TRUE(world->start_relay());

  test::TempDir dir;
  e2e::ConsoleService service({world->client_ns(), dir.path(), dir / "orlune.sock",
                               world->resolv_conf(), world->relay_ca()});
  const fs::path socket = dir / "orlune.sock";
  ASSERT_TRUE(test::wait_for_service(socket));
  test::Client client(socket);
  const std::string connect = serialize_request({Request::Connect{world->profile(""), {}}});

  // A roots file that others could have written is refused at the start, with its reason.
  fs::permissions(world->relay_ca(), fs::perms(0664));
  EXPECT_EQ(client.exchange(connect), R"({"ok":false,"error":"extra roots: )" +
                                          world->relay_ca().string() +
                                          R"(: writable by group or others"})");
  EXPECT_EQ(status_of(client)["state"], "disconnected");
  fs::permissions(world->relay_ca(), fs::perms(0644));

  ASSERT_EQ(client.exchange(connect), R"({"ok":true})");
  ASSERT_TRUE(e2e::eventually([&] { return status_of(client)["state"] == "up"; }))
      << status_of(client);

  // Through the tunnel: the target sees the relay's address, and the bulk data arrives whole.
  EXPECT_EQ(world->curl({"http://" + e2e::INET_ADDRESS + "/"}), e2e::RELAY_INET_ADDRESS);
  auto received = world->client(
      {"socat", "-u", "TCP:" + e2e::INET_ADDRESS + ":" + std::to_string(e2e::BULK_PORT), "-"},
      std::chrono::seconds(60));
  ASSERT_EQ(received.status, 0);
  e2e::Sha256 sha;
  sha.update({reinterpret_cast<const std::uint8_t*>(received.out.data()), received.out.size()});
  EXPECT_EQ(received.out.size(), bulk);
  EXPECT_EQ(sha.hex(), e2e::pattern_sha256(bulk));
  EXPECT_GE(world->relay->stats().handshakes, 1u);

  EXPECT_EQ(client.exchange(R"({"cmd":"disconnect"})"), R"({"ok":true})");
  EXPECT_EQ(client.exchange(R"({"cmd":"status"})"), R"({"ok":true,"state":"disconnected"})");
  EXPECT_NE(world->net->inside->ip({"link", "show", "Orlune"}), 0);

  auto [code, output] = service.end(SIGINT);
  EXPECT_EQ(code, 0);
  for (const std::string& line : std::vector<std::string>{
           "ERROR service: connect failed: extra roots: ",
           " INFO tls: 1 extra trust anchor(s) from " + world->relay_ca().string(),
           " INFO service: connected", " INFO service: disconnected", " INFO service: stopped"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
  }
}

// Disconnect, reconnect, status and the service's stop answer at once whatever the network does:
// a name lookup that never ends (the namespace's resolver drops every query), a dial into a black
// hole, a relay that accepts the connection and then never answers the TLS handshake. The bound is
// generous; the times are printed.
TEST(ServiceInANamespace, StartAndStopReturnAtOnceWhateverTheNetworkDoes) {
  if (!fs::exists(SERVICE_PROGRAM)) GTEST_SKIP() << "orlune-service is not built";
  std::string why;
  auto world = e2e::WorldNetwork::create(why, 1024);
  if (!world) GTEST_SKIP() << why;
  relay::Faults faults;
  faults.stall_tls = true;
  ASSERT_TRUE(world->start_relay(faults));
  // Behind the relay's namespace, 203.0.113.0/24 swallows every packet.
  ASSERT_EQ(world->net->outside->ip({"route", "add", "blackhole", "203.0.113.0/24"}), 0);
  NamespaceResolvConf resolver(world->client_ns(), "nameserver 203.0.113.53\n");

  test::TempDir dir;
  e2e::ConsoleService service({world->client_ns(), dir.path(), dir / "orlune.sock",
                               world->resolv_conf(), world->relay_ca()});
  const fs::path socket = dir / "orlune.sock";
  ASSERT_TRUE(test::wait_for_service(socket));

  const auto connect_to = [&](const std::string& url) {
    std::string profile = world->profile("");
    profile.replace(profile.find(e2e::RELAY_URL), e2e::RELAY_URL.size(), url);
    return serialize_request({Request::Connect{profile, {}}});
  };
  constexpr milliseconds BOUND{5000};
  constexpr auto UNDER_WAY = std::chrono::milliseconds(1500);  // the first attempt waits by now
  const struct {
    const char* what;
    std::string url;
  } cases[] = {
      {"lookup that never ends", "https://relay.blackhole.test:443/t"},
      {"dial into a black hole", "https://203.0.113.44:443/t"},
      {"relay silent mid-handshake", e2e::RELAY_URL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string connect = connect_to(c.url);
    auto [started, start_took] = timed_exchange(socket, connect);
    ASSERT_EQ(started, R"({"ok":true})");
    std::this_thread::sleep_for(UNDER_WAY);
    auto [status, status_took] = timed_exchange(socket, R"({"cmd":"status"})");
    EXPECT_EQ(json::parse(status)["state"], "connecting") << status;
    auto [again, again_took] = timed_exchange(socket, connect);
    EXPECT_EQ(again, R"({"ok":true})");
    std::this_thread::sleep_for(UNDER_WAY);
    auto [stopped, stop_took] = timed_exchange(socket, R"({"cmd":"disconnect"})");
    EXPECT_EQ(stopped, R"({"ok":true})");
    std::cout << "measured, " << c.what << ": connect " << start_took.count() << " ms, status "
              << status_took.count() << " ms, reconnect " << again_took.count()
              << " ms, disconnect " << stop_took.count() << " ms\n";
    for (milliseconds took : {start_took, status_took, again_took, stop_took})
      EXPECT_LT(took, BOUND);
  }
  EXPECT_GT(world->relay->stats().connections, 0u);  // the handshake case reached the relay

  // The service's stop while a lookup hangs.
  ASSERT_EQ(timed_exchange(socket, connect_to(cases[0].url)).first, R"({"ok":true})");
  std::this_thread::sleep_for(UNDER_WAY);
  const auto stopping = Clock::now();
  auto [code, output] = service.end(SIGINT);
  const auto stop_took = std::chrono::duration_cast<milliseconds>(Clock::now() - stopping);
  std::cout << "measured, service stop during a lookup: " << stop_took.count() << " ms\n";
  EXPECT_EQ(code, 0);
  EXPECT_LT(stop_took, BOUND);
  EXPECT_NE(output.find("service: stopped"), std::string::npos) << output;
}

// The physical link goes down and a new link takes the default route: the health tick sees the
// new network, the session on the old link ends and the next one comes up over the new link, so
// that traffic flows again within a few seconds (one health tick and a handshake), not after the
// old session's liveness probes give up.
TEST(ServiceInANamespace, MovingToAnotherNetworkBringsTheTunnelBackWithinSeconds) {
  if (!fs::exists(SERVICE_PROGRAM)) GTEST_SKIP() << "orlune-service is not built";
  std::string why;
  auto world = e2e::WorldNetwork::create(why, 1024);
  if (!world) GTEST_SKIP() << why;
  ASSERT_TRUE(world->start_relay());

  test::TempDir dir;
  e2e::ConsoleService service({world->client_ns(), dir.path(), dir / "orlune.sock",
                               world->resolv_conf(), world->relay_ca(),
                               e2e::INET_DNS + ":" + std::to_string(e2e::DNS_PORT)});
  const fs::path socket = dir / "orlune.sock";
  ASSERT_TRUE(test::wait_for_service(socket));
  test::Client client(socket);
  ASSERT_EQ(client.exchange(serialize_request({Request::Connect{world->profile(""), {}}})),
            R"({"ok":true})");
  ASSERT_TRUE(e2e::eventually([&] { return status_of(client)["state"] == "up"; }));
  ASSERT_EQ(world->curl({"http://" + e2e::INET_ADDRESS + "/"}), e2e::RELAY_INET_ADDRESS);

  // A second link to the relay's namespace, up but without a default route yet.
  const auto& client_ns = *world->net->inside;
  const auto& relay_ns = *world->net->outside;
  ASSERT_EQ(relay_ns.ip({"link", "add", "rt2", "type", "veth", "peer", "name", "phys2", "netns",
                         client_ns.name()}),
            0);
  ASSERT_EQ(relay_ns.ip({"addr", "add", "198.20.0.1/24", "dev", "rt2"}), 0);
  ASSERT_EQ(relay_ns.ip({"link", "set", "rt2", "up"}), 0);
  ASSERT_EQ(client_ns.ip({"addr", "add", "198.20.0.2/24", "dev", "phys2"}), 0);
  ASSERT_EQ(client_ns.ip({"link", "set", "phys2", "up"}), 0);

  // The move: the old link goes down, the new one takes the default route.
  ASSERT_EQ(client_ns.ip({"link", "set", "phys0", "down"}), 0);
  ASSERT_EQ(client_ns.ip({"route", "replace", "default", "via", "198.20.0.1", "dev", "phys2"}), 0);
  const auto moved = Clock::now();
  const bool back = e2e::eventually(
      [&] {
        return world->curl({"http://" + e2e::INET_ADDRESS + "/"}, std::chrono::seconds(1)) ==
               e2e::RELAY_INET_ADDRESS;
      },
      std::chrono::seconds(60));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - moved);
  std::cout << "measured, traffic through the tunnel again after the move: " << took.count()
            << " ms\n";
  ASSERT_TRUE(back);
  EXPECT_LT(took, milliseconds(15000));

  auto logs = json::parse(client.exchange(R"({"cmd":"logs"})").value_or("{}"));
  const std::string text = logs["logs"];
  for (const char* line :
       {"network changed: (Some((", "network changed, reconnecting now", "tunnel up in"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_EQ(client.exchange(R"({"cmd":"disconnect"})"), R"({"ok":true})");
  EXPECT_EQ(service.end(SIGINT).first, 0);
}

}  // namespace
}  // namespace zq::win
