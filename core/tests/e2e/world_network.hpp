#pragma once
// The end-to-end network: three network namespaces that the test makes and removes.
//
//   client  198.18.0.2 (phys0)  where the engine (in-process, world.hpp) or the service program
//                               (console_service.hpp) runs on a real TUN adapter; phys0 is its
//                               physical interface
//   relay   198.18.0.1 (phys1)  the test relay on :443, and the router between the other two
//           198.19.0.1 (rt1)
//   inet    198.19.0.2 (inet0)  the target servers (inet_servers.hpp), also on .53, .130 and .131
//
// A flow through the tunnel reaches inet from the relay's 198.19.0.1; a direct flow arrives
// from the client's 198.18.0.2. Nothing is routed anywhere else: the namespaces have no link to
// the machine's own network.
//
// `dir` holds the test's files: "resolv.conf" (the resolver file the engine changes instead of the
// machine's) and "relay-ca.pem" (the relay's authority, mode 0644, for a service's extra roots).

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/e2e/inet_servers.hpp"
#include "core/tests/e2e/programs.hpp"
#include "platform/testing/test_namespace.hpp"
#include "tools/fake_account/test_pki.hpp"
#include "tools/test_relay/test_relay.hpp"
#include "tunnel/tests/relay_fixture.hpp"

namespace zq::e2e {

namespace fs = std::filesystem;
using platform::testing::Entered;
using platform::testing::TestNamespace;

inline const std::string CLIENT_ADDRESS = "198.18.0.2";
inline const std::string RELAY_ADDRESS = "198.18.0.1";
inline const std::string RELAY_INET_ADDRESS = "198.19.0.1";
inline const std::string INET_ADDRESS = "198.19.0.2";
inline const std::string INET_DNS = "198.19.0.153";      // outside 198.19.0.0/25
inline const std::string INET_HIGH = "198.19.0.130";     // outside 198.19.0.0/25
inline const std::string INET_LEARNED = "198.19.0.131";  // what DNS gives for the direct site
inline const std::string RELAY_URL = "https://198.18.0.1:443/t";
inline constexpr std::uint64_t BULK_BYTES = 256ull * 1024 * 1024;

// Worker threads start in the namespace of the thread that makes the run time: each namespace's
// servers get a run time made while inside it.
using NamespaceRunTime = tunnel::testing::RunTime;

inline const relay::RelayKeyFile& relay_keys() {
  static const relay::RelayKeyFile keys = *relay::make_relay_key_file();
  return keys;
}
inline const fake::TestCertificates& relay_pki() {
  static const fake::TestCertificates pki =
      fake::make_test_certificates("relay.test", RELAY_ADDRESS);
  return pki;
}
inline const fake::TestCertificates& inet_pki() {
  static const fake::TestCertificates pki =
      fake::make_test_certificates("www.bank.test,www.youtube.com", INET_ADDRESS + "," + INET_HIGH);
  return pki;
}

// Waits in real time, bounded, until `cond` holds; the world's conditions (programs, pipe
// requests) are costlier to check, so they are checked less often.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return tunnel::testing::eventually(std::move(cond), limit, std::chrono::milliseconds(20));
}

class WorldNetwork {
 public:
  // The namespaces, links, routes and target servers (the bulk server sends `bulk_bytes`); null
  // (with the reason) when this machine cannot make them.
  static std::unique_ptr<WorldNetwork> create(std::string& why,
                                              std::uint64_t bulk_bytes = BULK_BYTES) {
    std::unique_ptr<WorldNetwork> w(new WorldNetwork);
    if (!w->build(why, bulk_bytes)) return nullptr;
    return w;
  }

  virtual ~WorldNetwork() {
    if (relay) relay->stop();
    if (relay_rt) relay_rt->stop();
    relay.reset();
    if (inet_rt) inet_rt->stop();
    servers.reset();
    inet_rt.reset();
    relay_rt.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  const std::string& client_ns() const { return net->inside->name(); }

  // The relay on 198.18.0.1:443, reaching only the inet network.
  Status start_relay(relay::Faults faults = {}) {
    Entered in(*net->outside);
    relay::RelayOptions options;
    options.cert_chain_pem = relay_pki().chain_pem;
    options.key_pem = relay_pki().key_pem;
    options.keys = relay_keys().keys;
    options.listen = {boost::asio::ip::make_address(RELAY_ADDRESS), 443};
    options.faults = faults;
    options.targets.extra_networks.push_back({boost::asio::ip::make_address("198.19.0.0"), 24});
    auto started = relay::TestRelay::start(relay_rt->io().get_executor(), std::move(options));
    if (!started) return started.error();
    relay = *started;
    return Status{};
  }

  // The profile: the relay, its keys and `lines` (direct lines and such).
  std::string profile(const std::string& lines) const {
    return "relay=" + RELAY_URL + "\nserver_pub=" + relay_keys().server_pub_hex +
           "\nclient_key=2f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\n" +
           lines;
  }

  fs::path resolv_conf() const { return dir / "resolv.conf"; }
  fs::path relay_ca() const { return dir / "relay-ca.pem"; }

  // A program in the client namespace.
  ProgramResult client(std::vector<std::string> argv,
                       std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return run_in(client_ns(), std::move(argv), limit);
  }
  // The body of an HTTP(S) request from the client (curl), or "" when it failed.
  std::string curl(const std::vector<std::string>& args,
                   std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", std::to_string(limit.count())};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = client(argv, limit + std::chrono::seconds(5));
    return r.status == 0 ? r.out : std::string();
  }

  std::unique_ptr<platform::testing::TestNetwork> net;
  std::unique_ptr<TestNamespace> inet;
  fs::path dir;
  std::unique_ptr<NamespaceRunTime> relay_rt, inet_rt;
  std::shared_ptr<relay::TestRelay> relay;
  std::unique_ptr<InetServers> servers;

 protected:
  WorldNetwork() = default;

  bool build(std::string& why, std::uint64_t bulk_bytes) {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      why = "no /dev/net/tun";
      return false;
    }
    net = platform::testing::TestNetwork::create(false);
    if (!net) {
      why = TestNamespace::skip_reason();
      return false;
    }
    inet = TestNamespace::create();
    if (!inet) {
      why = TestNamespace::skip_reason();
      return false;
    }
    const auto& relay_ns = *net->outside;
    const auto& inet_ns = *inet;
    bool ok = relay_ns.ip({"link", "add", "rt1", "type", "veth", "peer", "name", "inet0", "netns",
                           inet_ns.name()}) == 0 &&
              relay_ns.ip({"addr", "add", RELAY_INET_ADDRESS + "/24", "dev", "rt1"}) == 0 &&
              relay_ns.ip({"link", "set", "rt1", "up"}) == 0 &&
              inet_ns.ip({"link", "set", "inet0", "up"}) == 0;
    for (const auto& a : {INET_ADDRESS, INET_DNS, INET_HIGH, INET_LEARNED}) {
      ok = ok && inet_ns.ip({"addr", "add", a + "/24", "dev", "inet0"}) == 0;
    }
    ok = ok && inet_ns.ip({"route", "add", "default", "via", RELAY_INET_ADDRESS}) == 0 &&
         platform::testing::run_program({"ip", "netns", "exec", relay_ns.name(), "sysctl", "-qw",
                                         "net.ipv4.ip_forward=1"}) == 0;
    if (!ok) {
      why = "cannot build the test network";
      return false;
    }
    dir = fs::temp_directory_path() /
          ("zq-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(dir);
    std::ofstream(resolv_conf()) << "nameserver " << RELAY_ADDRESS << "\n";
    std::ofstream(relay_ca()) << relay_pki().ca_pem;
    fs::permissions(relay_ca(), fs::perms(0644));

    {
      Entered in(inet_ns);
      inet_rt = std::make_unique<NamespaceRunTime>(2);
      InetOptions options;
      options.bulk_bytes = bulk_bytes;
      for (const auto& a : {INET_ADDRESS, INET_DNS, INET_HIGH, INET_LEARNED}) {
        options.addresses.push_back(boost::asio::ip::make_address_v4(a));
      }
      options.cert_chain_pem = inet_pki().chain_pem;
      options.key_pem = inet_pki().key_pem;
      options.dns["www.bank.test"] = boost::asio::ip::make_address_v4(INET_LEARNED);
      options.dns["inet.test"] = boost::asio::ip::make_address_v4(INET_ADDRESS);
      servers = std::make_unique<InetServers>(inet_rt->io(), std::move(options));
    }
    {
      Entered in(relay_ns);
      relay_rt = std::make_unique<NamespaceRunTime>(2);
    }
    return true;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace zq::e2e
