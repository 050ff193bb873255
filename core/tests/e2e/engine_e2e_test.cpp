// The engine end to end: a real TUN adapter in the "client" namespace, the test relay in "relay",
// target servers in "inet"; real applications (curl, socat, dig) in the client. Needs root and
// network namespaces; skips elsewhere. Every namespace is made here and removed at the end.

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <iostream>

#include <gtest/gtest.h>

#include "core/tests/e2e/world.hpp"
#include "runtime/random.hpp"

namespace zq::e2e {
namespace {

using namespace std::chrono_literals;
using Level = log::Level;

// Cuts the hash out of sha256sum's output, which continues with spaces and a file name. Text
// without a space or newline comes back whole.
std::string first_word(const std::string& s) { return s.substr(0, s.find_first_of(" \n")); }
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Each test gets its own world of namespaces and its own log capture. TearDown drops the world
// explicitly, while `capture` still exists; left to the destructors, `capture` would go first, as
// it is declared later.
class EngineEndToEnd : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs, then with an empty
  // `world`, and resetting that does nothing.
  void SetUp() override {
    std::string why;
    world = World::create(why);
    if (!world) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& e : capture.events())
        std::cerr << "log: " << e.target << ": " << e.message << "\n";
    }
    world.reset();
  }

  // One datagram from the client to inet's whoami: the address the server saw.
  std::string udp_whoami(const std::string& address) {
    // The -t 5 keeps socat waiting for the answer after echo's input has ended. A failed command
    // gives an empty string, which equals neither of the addresses the tests expect.
    auto r = world->client({"sh", "-c", "echo hi | socat -t 5 - UDP:" + address + ":8"}, 15s);
    return r.status == 0 ? r.out : std::string();
  }

  std::unique_ptr<World> world;
  log::Capture capture{Level::debug};
};

// The servers report the source address they see, so RELAY_INET_ADDRESS proves that a flow went
// through the tunnel and CLIENT_ADDRESS would mean it went around it. The steps share one engine
// run, and the checks after stop_engine rely on that run having changed the routes and the
// resolver file.
TEST_F(EngineEndToEnd, TunnelledTcpAndUdpCarryCheckedDataAndStopCleansUp) {
  ASSERT_TRUE(world->start_relay());
  ASSERT_TRUE(world->start_engine(""));
  EXPECT_EQ(world->curl({"http://" + INET_ADDRESS + "/"}), RELAY_INET_ADDRESS);
  EXPECT_TRUE(capture.contains(Level::info, "tunnel up in", "zq_core::engine"));

  // 256 MiB through one flow, from inet to the application, hash-checked.
  auto expected = std::async(std::launch::async, [] { return pattern_sha256(BULK_BYTES); });
  // The expected hash is computed on another thread while the transfer runs. The shell reports the
  // status of sha256sum, the last command of the pipe, so a transfer that breaks off early shows
  // in the hash and not in the status.
  auto bulk =
      world->client({"sh", "-c", "socat -u TCP:" + INET_ADDRESS + ":9000 - | sha256sum"}, 240s);
  EXPECT_EQ(bulk.status, 0);
  EXPECT_EQ(first_word(bulk.out), expected.get());

  // 16 MiB the other way, hash-checked by the server.
  const fs::path upload = world->dir / "upload.bin";
  Sha256 sent;
  {
    // 16 << 20 is 16777216 bytes. The temporary ofstream is destroyed at the end of its statement,
    // which flushes and closes the file before socat reads it.
    auto bytes = *rt::random_bytes(16 << 20);
    sent.update(bytes);
    std::ofstream(upload, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // The sink server answers only once the upload has ended, so socat has to keep its receiving
  // side open after its input is used up; -t 60 allows a minute for that.
  auto sink = world->client(
      {"sh", "-c", "socat -t 60 - TCP:" + INET_ADDRESS + ":9001 < " + upload.string()}, 120s);
  EXPECT_EQ(trimmed(sink.out), sent.hex());

  // Datagrams both ways, each one checked, from the kernel's own UDP.
  {
    // A socket belongs to the network namespace its thread is in when it is created, so it has to
    // be made while `in` holds the thread in the client's namespace.
    Entered in(*world->net->inside);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A lost datagram makes recv return -1 after five seconds and fails the assertion, where a
    // blocking call would hang the test.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ECHO_PORT);
    ::inet_pton(AF_INET, INET_ADDRESS.c_str(), &to.sin_addr);
    // Connecting a UDP socket fixes its peer: send needs no address, and datagrams from other
    // senders are not delivered.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Sha256 out_hash, back_hash;
    std::vector<std::uint8_t> reply(2048);
    int matched = 0;
    // One datagram is in flight at a time, so each reply is compared with the one just sent, and a
    // late or swapped reply counts as a mismatch.
    for (int i = 0; i < 300; ++i) {
      auto datagram = *rt::random_bytes(1200);
      out_hash.update(datagram);
      ASSERT_EQ(::send(fd, datagram.data(), datagram.size(), 0), 1200);
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      ASSERT_EQ(n, 1200) << "datagram " << i;
      back_hash.update(ByteView(reply).first(1200));
      matched += std::equal(datagram.begin(), datagram.end(), reply.begin()) ? 1 : 0;
    }
    // Larger than the adapter's MTU: the kernel sends fragments and gets fragments back; up to
    // what one tunnel frame carries, each datagram crosses whole.
    std::vector<std::uint8_t> big_reply(65536);
    for (std::size_t size : {8000u, 16384u}) {
      auto datagram = *rt::random_bytes(size);
      ASSERT_EQ(::send(fd, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(size));
      const ssize_t n = ::recv(fd, big_reply.data(), big_reply.size(), 0);
      ASSERT_EQ(n, static_cast<ssize_t>(size));
      EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), big_reply.begin())) << size;
    }
    ::close(fd);
    EXPECT_EQ(matched, 300);
    EXPECT_EQ(out_hash.hex(), back_hash.hex());
  }
  EXPECT_EQ(udp_whoami(INET_ADDRESS), RELAY_INET_ADDRESS);
  // A single try, so a lost query fails the test instead of being hidden by a repeat.
  auto dig = world->client({"dig", "+short", "+time=5", "+tries=1", "@" + INET_DNS, "inet.test"});
  EXPECT_EQ(trimmed(dig.out), INET_ADDRESS);

  // Stop: the adapter, its routes and the resolver change go.
  world->stop_engine();
  {
    Entered in(*world->net->inside);
    // if_nametoindex returns 0 when no interface has the name, and it looks in the calling
    // thread's namespace.
    EXPECT_EQ(::if_nametoindex("Orlune"), 0u);
  }
  auto routes = world->client({"ip", "route", "show"});
  // These two routes together cover all of IPv4 and win over a default route because their prefix
  // is longer, so one left behind would keep drawing traffic.
  EXPECT_EQ(routes.out.find("0.0.0.0/1"), std::string::npos) << routes.out;
  EXPECT_EQ(routes.out.find("128.0.0.0/1"), std::string::npos) << routes.out;
  std::ifstream resolv(world->dir / "resolv.conf");
  std::string line;
  std::getline(resolv, line);
  EXPECT_EQ(line, "nameserver " + RELAY_ADDRESS);
}

TEST_F(EngineEndToEnd, DirectNetworksSitesAndLearnedNamesGoAroundTheTunnel) {
  ASSERT_TRUE(world->start_relay());
  ASSERT_TRUE(world->start_engine("direct=bank.test\ndirect_net=198.19.0.0/25\n"));
  ASSERT_TRUE(eventually([&] { return world->tunnel_up(); }));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string seen;
  };
  // With --resolve curl makes no DNS query, so no address is learned and the name seen in the TLS
  // or HTTP request alone decides. The last case shows a tunnel-only name winning over a direct
  // network.
  const std::vector<Case> cases = {
      {"a direct network", {"http://" + INET_ADDRESS + "/"}, CLIENT_ADDRESS},
      {"outside the direct network", {"http://" + INET_HIGH + "/"}, RELAY_INET_ADDRESS},
      {"a direct site by TLS server name",
       {"-k", "--resolve", "www.bank.test:443:" + INET_HIGH, "https://www.bank.test/"},
       CLIENT_ADDRESS},
      {"a direct site by HTTP host",
       {"-H", "Host: www.bank.test", "http://" + INET_HIGH + "/"},
       CLIENT_ADDRESS},
      {"a tunnel-only service inside a direct network",
       {"-k", "--resolve", "www.youtube.com:443:" + INET_ADDRESS, "https://www.youtube.com/"},
       RELAY_INET_ADDRESS},
  };
  for (const auto& c : cases) EXPECT_EQ(world->curl(c.args), c.seen) << c.what;

  // Datagrams to the direct site's address go through the tunnel until DNS names it.
  EXPECT_EQ(udp_whoami(INET_LEARNED), RELAY_INET_ADDRESS);
  auto dig =
      world->client({"dig", "+short", "+time=5", "+tries=1", "@" + INET_DNS, "www.bank.test"});
  EXPECT_EQ(trimmed(dig.out), INET_LEARNED);
  // The same datagram to the same address now arrives from the client itself; the DNS answer in
  // between is all that changed.
  EXPECT_EQ(udp_whoami(INET_LEARNED), CLIENT_ADDRESS);
}

TEST_F(EngineEndToEnd, ARelayThatIsDownAtTheStartIsReachedOnceItAppears) {
  ASSERT_TRUE(world->start_engine(""));
  ASSERT_TRUE(eventually([&] { return capture.contains(Level::info, "connect failed: "); }, 20s));
  EXPECT_FALSE(world->tunnel_up());
  // The answer must be empty and not CLIENT_ADDRESS: while the relay is down, the flow is not let
  // out around the tunnel.
  EXPECT_EQ(world->curl({"http://" + INET_ADDRESS + "/"}, 5s), "");

  ASSERT_TRUE(world->start_relay());
  // Each attempt may take five seconds and is repeated for up to a minute, since the engine's next
  // connection attempt need not come at once.
  EXPECT_TRUE(eventually(
      [&] { return world->curl({"http://" + INET_ADDRESS + "/"}, 5s) == RELAY_INET_ADDRESS; },
      60s));
  EXPECT_TRUE(capture.contains(Level::info, "tunnel up in"));
}

TEST_F(EngineEndToEnd, ARelayKilledMidTransferIsNoticedAndTheNextFlowReconnects) {
  ASSERT_TRUE(world->start_relay());
  ASSERT_TRUE(world->start_engine(""));
  ASSERT_EQ(world->curl({"http://" + INET_ADDRESS + "/"}), RELAY_INET_ADDRESS);

  auto transfer = std::async(std::launch::async, [&] {
    return world->client({"sh", "-c", "socat -u TCP:" + INET_ADDRESS + ":9000 - | wc -c"}, 120s);
  });
  // Waits until the relay has a connection and the engine counts a TCP flow; cutting earlier could
  // miss the transfer.
  ASSERT_TRUE(eventually([&] {
    return world->relay->stats().connections > 0 && world->engine->link->tcp.load() > 0;
  }));
  std::this_thread::sleep_for(500ms);  // the transfer is under way
  world->relay->drop_connections();
  auto cut = transfer.get();
  // The leading "0" keeps stoull from throwing when wc printed nothing, and it does not change a
  // number: "0123" is still read as decimal 123.
  EXPECT_LT(std::stoull("0" + trimmed(cut.out)), BULK_BYTES);

  EXPECT_TRUE(eventually([&] { return capture.contains(Level::info, "tunnel lost after"); }));
  EXPECT_TRUE(eventually(
      [&] { return world->curl({"http://" + INET_ADDRESS + "/"}, 5s) == RELAY_INET_ADDRESS; },
      60s));
}

TEST_F(EngineEndToEnd, ThePollCarrierTakesOverWhenTheStreamEndpointIsRefused) {
  relay::Faults faults;
  faults.reset_streams = true;
  ASSERT_TRUE(world->start_relay(faults));
  ASSERT_TRUE(world->start_engine(""));
  ASSERT_TRUE(eventually([&] { return world->tunnel_up(); }, 90s));
  bool by_poll = false;
  // Both parts must be in the same message: a tunnel that came up, and poll as its carrier. The
  // relay's own request count below confirms it from the other side.
  for (const auto& e : capture.events()) {
    by_poll |=
        e.message.rfind("tunnel up in", 0) == 0 && e.message.find(", poll)") != std::string::npos;
  }
  EXPECT_TRUE(by_poll);
  EXPECT_EQ(world->curl({"http://" + INET_ADDRESS + "/"}), RELAY_INET_ADDRESS);
  EXPECT_GT(world->relay->stats().poll_requests, 0u);
}

}  // namespace
}  // namespace zq::e2e
