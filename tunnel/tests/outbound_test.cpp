/*
 * Exercises outgoing TCP connections and UDP sockets over loopback, mostly against a listener on a
 * port the kernel picks. Two pieces of state are shared by the whole program: the socket hook,
 * which may refuse a socket for an address, and the ring of local ports used by successful
 * connections. The fixture resets both before each test. A replacement for socket() makes IPv6
 * sockets fail on demand, and the tests then read the hook's calls, the ring and the error texts.
 */
#include "tunnel/outbound.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "tunnel/tests/relay_fixture.hpp"

// While set, IPv6 sockets cannot be created, as on a machine without IPv6.
static std::atomic<bool> no_ipv6_sockets{false};

// Stands in for the C library's socket() in this test program.
extern "C" int socket(int domain, int type, int protocol) {
  using Socket = int (*)(int, int, int);
  // RTLD_NEXT finds the definition after this one, which is the C library's; calling socket() by
  // name here would recurse. The static makes the search happen once, even with several threads.
  static const auto real = reinterpret_cast<Socket>(::dlsym(RTLD_NEXT, "socket"));
  if (domain == AF_INET6 && no_ipv6_sockets.load()) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return real(domain, type, protocol);
}

namespace zq::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_socket_hook_for_tests();
    reset_own_ports_for_tests();
    listener_.open(tcp::v4());
    listener_.bind(tcp::endpoint(make_address("127.0.0.1"), 0));
    // Most tests never accept, so connections complete in the kernel and wait in this backlog. It
    // has to hold the 65 that the ring test opens.
    listener_.listen(256);
  }
  // Hooks capture locals of their test by reference, so none may stay installed for the next test.
  void TearDown() override { reset_socket_hook_for_tests(); }

  std::uint16_t port() const { return listener_.local_endpoint().port(); }
  Result<tcp::socket> connect(std::string target) {
    return rt_.run(outbound_connect(std::move(target)));
  }
  Result<tcp::socket> connect_list(std::vector<tcp::endpoint> list) {
    return rt_.run(connect_resolved(std::move(list)));
  }

  testing::RunTime rt_;
  // Declared after rt_, whose context it uses, so it is also destroyed first.
  tcp::acceptor listener_{rt_.io()};
};

TEST_F(OutboundTest, LiteralAndNamedTargetsConnectAndRecordTheirLocalPort) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto socket = connect(host + ":" + std::to_string(port()));
    ASSERT_TRUE(socket.has_value()) << host << ": " << socket.error().text();
    EXPECT_TRUE(is_own_port(socket->local_endpoint().port()));
  }
  // Both sockets closed at the end of their loop pass, so a port stays recorded after its
  // connection is gone.
  EXPECT_EQ(own_ports().size(), 2u);
  EXPECT_FALSE(is_own_port(port()));
}

TEST_F(OutboundTest, BadTargetsAndRefusedConnectionsReportTheirError) {
  // The first target has no port, the second has one above 65535 and the third never closes its
  // bracket.
  EXPECT_EQ(connect("127.0.0.1").error().text(), "invalid socket address");
  EXPECT_EQ(connect("127.0.0.1:70000").error().text(), "invalid port value");
  EXPECT_FALSE(connect("[::1").has_value());
  // Bound but not listening: refused, and the port stays ours meanwhile.
  tcp::socket closed(rt_.io());
  closed.open(tcp::v4());
  closed.bind(tcp::endpoint(make_address("127.0.0.1"), 0));
  const auto refused_port = closed.local_endpoint().port();
  auto refused = connect("127.0.0.1:" + std::to_string(refused_port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Connection refused (os error 111)");
  // The failed connection left no entry: a port is recorded only on success.
  EXPECT_TRUE(own_ports().empty());
}

TEST_F(OutboundTest, HookRefusalMovesOnToTheNextAddress) {
  std::vector<std::string> seen;
  ASSERT_TRUE(
      install_socket_hook([&seen](int, const asio::ip::address& to, std::uint16_t) -> Status {
        seen.push_back(to.to_string());
        if (to == make_address("127.0.0.2")) return other_error("hook: wrong interface");
        return {};
      }));
  // A second install is refused while a hook is set, and the first stays in force, as `seen` shows
  // below.
  EXPECT_FALSE(install_socket_hook(
      [](int, const asio::ip::address&, std::uint16_t) -> Status { return {}; }));

  auto socket = connect_list({tcp::endpoint(make_address("127.0.0.2"), port()),
                              tcp::endpoint(make_address("127.0.0.1"), port())});
  ASSERT_TRUE(socket.has_value()) << socket.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
  EXPECT_EQ(own_ports(), std::vector<std::uint16_t>{socket->local_endpoint().port()});

  // When no address is left, the hook's own error is reported. The one port still in the ring is
  // from the connection above.
  auto all_refused = connect_list({tcp::endpoint(make_address("127.0.0.2"), port()),
                                   tcp::endpoint(make_address("127.0.0.2"), 1)});
  ASSERT_FALSE(all_refused.has_value());
  EXPECT_EQ(all_refused.error().text(), "hook: wrong interface");
  EXPECT_EQ(own_ports().size(), 1u);

  // With a hook installed, an empty list gives this text; without one it gives a different text,
  // checked in a later test.
  auto none = connect_list({});
  EXPECT_EQ(none.error(), invalid_input("no address"));
}

TEST_F(OutboundTest, ASocketThatCannotBeCreatedEndsTheAttemptAtOnce) {
  std::atomic<int> hooked{0};
  install_socket_hook([&hooked](int, const asio::ip::address&, std::uint16_t) -> Status {
    ++hooked;
    return {};
  });
  no_ipv6_sockets = true;
  auto socket = connect_list({tcp::endpoint(make_address("::1"), port()),
                              tcp::endpoint(make_address("127.0.0.1"), port())});
  // Cleared before any ASSERT can leave the test, because the flag acts on the whole program.
  no_ipv6_sockets = false;
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().kind(), ErrorKind::InvalidInput);
  // 97 is EAFNOSUPPORT on Linux, the value the replaced socket() sets.
  EXPECT_NE(socket.error().text().find("(os error 97)"), std::string::npos)
      << socket.error().text();
  // The IPv4 address after it was not tried.
  EXPECT_EQ(hooked.load(), 0);
  EXPECT_TRUE(own_ports().empty());
  // A blocking accept() would hang here when all is well. would_block shows that no connection
  // reached the listener.
  listener_.non_blocking(true);
  boost::system::error_code ec;
  tcp::socket pending(rt_.io());
  listener_.accept(pending, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(OutboundTest, WithoutHookAnEmptyAnswerCannotResolve) {
  EXPECT_EQ(connect_list({}).error(), invalid_input("could not resolve to any address"));
}

TEST_F(OutboundTest, RingKeepsTheLast64PortsInOrderWithRepeats) {
  // Keeping every socket open stops the kernel from giving out a port twice, so the 65 ports
  // differ. With room for 64, the first drops out and ports[0] belongs to open[1].
  std::vector<tcp::socket> open;
  for (int i = 0; i < 65; ++i) {
    auto socket = connect("127.0.0.1:" + std::to_string(port()));
    ASSERT_TRUE(socket.has_value());
    open.push_back(std::move(*socket));
  }
  const auto ports = own_ports();
  ASSERT_EQ(ports.size(), OWN_PORTS_CAPACITY);
  EXPECT_FALSE(is_own_port(open.front().local_endpoint().port()));
  for (int i = 1; i < 65; ++i) EXPECT_EQ(ports[i - 1], open[i].local_endpoint().port());

  // A port handed out again is recorded again.
  reset_own_ports_for_tests();
  record_local_port(open[5]);
  record_local_port(open[5]);
  EXPECT_EQ(own_ports().size(), 2u);
  // A socket whose local address cannot be read is skipped.
  tcp::socket unopened(rt_.io());
  record_local_port(unopened);
  EXPECT_EQ(own_ports().size(), 2u);
}

TEST_F(OutboundTest, UdpSocketsAreBoundPerFamilyHookedAndNotRecorded) {
  std::atomic<int> hooked{0};
  // The hook is given the destination's port, not the local one the kernel picks.
  install_socket_hook([&hooked](int, const asio::ip::address&, std::uint16_t port) -> Status {
    EXPECT_EQ(port, 53);
    ++hooked;
    return {};
  });
  auto v4 = outbound_udp_socket(rt_.executor(), udp::endpoint(make_address("127.0.0.1"), 53));
  ASSERT_TRUE(v4.has_value()) << v4.error().text();
  EXPECT_EQ(v4->local_endpoint().address(), make_address("0.0.0.0"));
  EXPECT_NE(v4->local_endpoint().port(), 0);
  EXPECT_TRUE(v4->non_blocking());
  auto v6 = outbound_udp_socket(rt_.executor(), udp::endpoint(make_address("::1"), 53));
  // The machine may have no IPv6, so failure is accepted here and the hook count below only has to
  // reach 1.
  if (v6) {
    EXPECT_EQ(v6->local_endpoint().address(), make_address("::"));
  }
  EXPECT_GE(hooked.load(), 1);
  EXPECT_TRUE(own_ports().empty());

  // Needed before the next install, which would otherwise be refused and leave the permissive hook
  // in place.
  reset_socket_hook_for_tests();
  install_socket_hook([](int, const asio::ip::address&, std::uint16_t) -> Status {
    return other_error("no interface");
  });
  auto refused = outbound_udp_socket(rt_.executor(), udp::endpoint(make_address("127.0.0.1"), 53));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "no interface");
}

}  // namespace
}  // namespace zq::tunnel
