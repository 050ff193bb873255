/*
 * Runs whole TCP flows from a fake application stream to either a fake tunnel session or a real
 * loopback server, and checks which way each one goes and how it ends. A flow first passes the
 * loop guard, then may sniff the application's first bytes for a name, then picks the direct or
 * the tunnel route and relays until both sides are finished. Sniffing is timed by the manual clock
 * while loopback sockets need real time, so tests alternate between settling the context and
 * advancing the clock.
 */
#include "core/tcp_flow.hpp"

#include <gtest/gtest.h>

#include "core/flow_meter.hpp"
#include "core/tests/flow_fixture.hpp"
#include "tunnel/outbound.hpp"

namespace zq::core {
namespace {

using namespace testing;
using Level = log::Level;

const std::string kApp = "10.66.0.2";

// One flow under test. The flow task owns the fake stream and destroys it when it ends; app is the
// stream's shared state and stays readable afterwards, so checks made after done must go through
// app and not through stream.
struct TcpRun : FlowEnv {
  using FlowEnv::FlowEnv;
  std::shared_ptr<FakeTcpStream::State> app;
  FakeTcpStream* stream = nullptr;  // alive until the flow drops it
  Pending<bool> done;

  void start(rivlet::SocketAddress destination, std::uint16_t source_port = 40000,
             const std::string& source_ip = kApp) {
    auto s = std::make_unique<FakeTcpStream>(socket_address(source_ip, source_port), destination);
    stream = s.get();
    app = s->state();
    // The lambda captures nothing and takes all it needs as parameters, because parameters are
    // kept in the coroutine frame while the lambda itself is gone after this statement.
    done = spawn(ctx.get_executor(),
                 [](std::unique_ptr<FakeTcpStream> s, std::shared_ptr<LinkStatus> l,
                    std::shared_ptr<ConnectContext> c,
                    std::shared_ptr<DirectRules> r) -> asio::awaitable<bool> {
                   co_await tcp_flow_task(std::move(s), l, c, r);
                   co_return true;
                 }(std::move(s), link, context, rules));
  }
  bool settle(const std::function<bool()>& pred) { return run_until(ctx, pred); }
  // Runs the context for 30 ms with a condition that is never met. It gives unwanted work the
  // chance to happen before a test asserts that it did not.
  void settle() {
    run_until(
        ctx, [] { return false; }, 30ms);
  }
};

rivlet::SocketAddress loopback(std::uint16_t port) { return socket_address("127.0.0.1", port); }

TEST(TcpFlow, WithoutDirectRulesTunnelsAtOnceAndCarriesBothWays) {
  TcpRun run;
  run.start(socket_address("192.0.2.1", 443));
  ASSERT_TRUE(
      run.settle([&] { return run.targets.size() == 1; }));  // before the application sent anything
  // One read is already pending though nothing was sent, so the tunnel was opened without waiting
  // for the application.
  EXPECT_EQ(run.app->reads, 1u);
  EXPECT_EQ(
      run.targets[0],
      (proto::Target{proto::TargetKind::Tcp, {proto::TargetAddr::Ipv4{{192, 0, 2, 1}}}, 443}));
  EXPECT_EQ(run.link->tcp.load(), 1u);
  bool labelled = false;
  for (auto& [sent, line] : meter_registry().lock().traffic_report_lines()) {
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    labelled |= line.rfind("tcp 192.0.2.1:443 ↑", 0) == 0;
  }
  EXPECT_TRUE(labelled);

  run.stream->send(text_view("ping"));
  ASSERT_TRUE(run.settle([&] { return run.app->received.size() == 4; }));
  run.stream->end();
  ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
  EXPECT_EQ(run.app->received, text_bytes("ping"));
  EXPECT_TRUE(run.app->shut);
  EXPECT_TRUE(run.app->released);
  EXPECT_TRUE(run.logged(Level::debug, "tcp 192.0.2.1:443: done"));
  EXPECT_EQ(run.link->tcp.load(), 0u);
}

// Each case sends the named bytes and then "rest". The four extra bytes show that what was
// consumed for sniffing is passed on first and that later data follows it, on both routes.
TEST(TcpFlow, TheRouteFollowsTheNameInTheFirstBytes) {
  struct Case {
    std::string lines;
    Bytes first;
    bool direct;
  };
  const std::string http_tunnel_only = "GET / HTTP/1.1\r\nHOST: WWW.YouTube.com:8080\r\n\r\n";
  const std::vector<Case> cases = {
      // A direct site goes direct though its address is not in a direct network.
      {"direct=bank.test\n", client_hello("www.bank.test"), true},
      {"direct=bank.test\n", text_bytes("GET / HTTP/1.1\r\nHost: Bank.Test:80\r\n\r\n"), true},
      {"direct=bank.test\n", client_hello("other.test"), false},
      // Inside a direct network a tunnel-only service stays in the tunnel; any other name goes
      // direct.
      {"direct_net=127.0.0.0/8\n", client_hello("www.youtube.com"), false},
      {"direct_net=127.0.0.0/8\n", text_bytes(http_tunnel_only), false},
      {"direct_net=127.0.0.0/8\n", client_hello("www.example.test"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines + std::string(c.first.begin(), c.first.begin() + 16));
    TcpRun run(c.lines);
    LoopbackServer server(run.ctx);
    run.start(loopback(server.port()));
    run.stream->send(c.first);
    run.stream->send(text_view("rest"));
    if (c.direct) {
      ASSERT_TRUE(
          run.settle([&] { return server.state()->received.size() == c.first.size() + 4; }));
      EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), server.state()->received.begin()));
      // No attempt to reach the tunnel was made, not even one that was given up later.
      EXPECT_EQ(run.attempts, 0u);
    } else {
      ASSERT_TRUE(run.settle([&] { return run.app->received.size() == c.first.size() + 4; }));
      EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(),
                             run.app->received.begin()));  // echoed in order
      // The loopback server listens on the very address the flow asked for, so zero accepted
      // connections proves that the flow did not also try the direct way.
      EXPECT_EQ(server.state()->accepted, 0u);
      EXPECT_EQ(run.targets.size(), 1u);
    }
    run.stream->end();
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
  }
}

TEST(TcpFlow, SniffingStopsAtTheDeadlineAtAShortReadOrAtTheEndOfTheRecord) {
  const std::string direct_net = "direct_net=127.0.0.0/8\n";
  {
    SCOPED_TRACE("silent application: direct after 400 ms with nothing sniffed");
    TcpRun run(direct_net);
    LoopbackServer server(run.ctx);
    run.start(loopback(server.port()));
    // Lets the flow reach its timed wait first; a clock moved before that would not count towards
    // the 400 ms.
    run.settle();
    rt::advance_and_run(run.ctx, run.clock, 399ms);
    run.settle();
    EXPECT_EQ(server.state()->accepted, 0u);
    rt::advance_and_run(run.ctx, run.clock, 1ms);
    ASSERT_TRUE(run.settle([&] { return server.state()->accepted == 1; }));
    EXPECT_TRUE(server.state()->received.empty());
    run.stream->end();
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
  }
  {
    SCOPED_TRACE("three bytes end sniffing at once");
    TcpRun run(direct_net);
    LoopbackServer server(run.ctx);
    run.start(loopback(server.port()));
    run.stream->send(text_view("abc"));
    // The clock stands still here, so the bytes can only arrive if sniffing ended without its
    // deadline. Fewer than five bytes cannot hold a record header.
    ASSERT_TRUE(run.settle([&] { return server.state()->received == text_bytes("abc"); }));
    run.stream->end();
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
  }
  {
    SCOPED_TRACE("a ClientHello in two reads is read whole before the route is chosen");
    TcpRun run(direct_net);
    LoopbackServer server(run.ctx);
    const Bytes hello = client_hello("i.ytimg.com");
    run.start(loopback(server.port()));
    // The first 100 bytes hold the record header but not the whole record, so the flow has to keep
    // reading. A route chosen now would go direct, since the name is not known yet and the address
    // lies in the direct network.
    run.stream->send(ByteView(hello).first(100));
    run.settle();
    EXPECT_EQ(run.attempts, 0u);
    EXPECT_EQ(server.state()->accepted, 0u);
    run.stream->send(ByteView(hello).subspan(100));
    ASSERT_TRUE(run.settle([&] { return run.app->received.size() == hello.size(); }));
    EXPECT_EQ(run.targets.size(), 1u);  // the tunnel-only name was seen
    run.stream->end();
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
  }
  {
    SCOPED_TRACE("an application that closes before sending causes no connection");
    TcpRun run(direct_net);
    LoopbackServer server(run.ctx);
    run.start(loopback(server.port()));
    run.stream->end();
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
    run.settle();
    // The address is in a direct network and would have been connected to had the flow taken the
    // end of input for mere silence.
    EXPECT_EQ(server.state()->accepted, 0u);
    EXPECT_EQ(run.attempts, 0u);
    EXPECT_TRUE(run.logged(Level::debug, fmt::format("tcp 127.0.0.1:{}: done", server.port())));
  }
}

TEST(TcpFlow, TheServiceOwnConnectionIsDroppedByTheLoopGuard) {
  TcpRun run;
  // A connection of the service's own puts its local port into the ring.
  asio::ip::tcp::acceptor acceptor(run.ctx, {asio::ip::make_address("127.0.0.1"), 0});
  // Nothing accepts this connection; the listening socket's backlog is enough for the connect to
  // complete.
  auto own =
      spawn(run.ctx.get_executor(), tunnel::outbound_connect_addr(acceptor.local_endpoint()));
  ASSERT_TRUE(run.settle([&] { return own.ready(); }));
  ASSERT_TRUE(*own);
  const std::uint16_t own_port = (*own)->local_endpoint().port();

  // Only the source port matches the service's own connection; the source address and the
  // destination differ from it. The guard therefore goes by the port, and it acts before the first
  // read.
  run.start(socket_address("192.0.2.1", 443), own_port);
  ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
  EXPECT_TRUE(run.logged(
      Level::warn,
      "loop: our own connection to 192.0.2.1:443 came back through the tunnel; dropped"));
  EXPECT_TRUE(run.logged(Level::debug, "tcp 192.0.2.1:443: done"));
  EXPECT_EQ(run.attempts, 0u);
  EXPECT_EQ(run.app->reads, 0u);
  EXPECT_EQ(run.link->tcp.load(), 0u);
}

TEST(TcpFlow, ErrorsEndTheFlowWithTheirText) {
  {
    SCOPED_TRACE("the connect loop waits between rounds");
    TcpRun run;
    // The next attempt is due in 5 s on a clock that the test never advances, so the flow has to
    // fail at once instead of waiting for it.
    run.context->backoff.retry_at = run.clock.now() + 5s;
    run.start(socket_address("192.0.2.1", 443));
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
    EXPECT_TRUE(run.logged(Level::debug, "tcp 192.0.2.1:443: not connected"));
  }
  {
    SCOPED_TRACE("a refused direct connection");
    TcpRun run("direct_net=127.0.0.0/8\n");
    std::uint16_t closed_port;
    {
      // Binding to port 0 yields a free port. The acceptor closes at the end of the block, which
      // leaves a port that refuses connections.
      asio::ip::tcp::acceptor probe(run.ctx, {asio::ip::make_address("127.0.0.1"), 0});
      closed_port = probe.local_endpoint().port();
    }
    run.start(loopback(closed_port));
    // Three bytes end the sniffing at once; without them the flow would wait for a deadline the
    // manual clock never reaches.
    run.stream->send(text_view("abc"));
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
    EXPECT_TRUE(run.logged(
        Level::debug,
        fmt::format("tcp 127.0.0.1:{}: Connection refused (os error 111)", closed_port)));
  }
}

TEST(TcpFlow, DirectRelayCopiesAfterTheServerClosesFirstAndCatchesALoop) {
  {
    TcpRun run("direct_net=127.0.0.0/8\n");
    LoopbackServer server(run.ctx, "from server", true);
    run.start(loopback(server.port()));
    run.stream->send(text_view("abc"));
    ASSERT_TRUE(run.settle([&] { return run.app->shut; }));
    EXPECT_EQ(run.app->received, text_bytes("from server"));
    // The server's end of data shuts only the application's receiving side; the upload direction
    // stays open.
    EXPECT_FALSE(run.done.ready());
    run.stream->send(text_view("def"));  // the application may still send
    ASSERT_TRUE(run.settle([&] { return server.state()->received == text_bytes("abcdef"); }));
    run.stream->end();
    ASSERT_TRUE(run.settle([&] { return run.done.ready() && server.state()->client_ended; }));
    EXPECT_TRUE(run.logged(Level::debug, fmt::format("tcp 127.0.0.1:{}: done", server.port())));
    // The direct connection's port is in the ring the loop guard reads.
    EXPECT_FALSE(tunnel::own_ports().empty());
  }
  {
    // The connection comes out on the flow's own source address: it went into the adapter.
    TcpRun run("direct_net=127.0.0.0/8\n");
    LoopbackServer server(run.ctx);
    run.start(loopback(server.port()), 40000, "127.0.0.1");
    run.stream->send(text_view("abc"));
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
    EXPECT_TRUE(run.logged(
        Level::warn,
        fmt::format("loop: a direct connection to 127.0.0.1:{} went into the tunnel; dropped",
                    server.port())));
    EXPECT_TRUE(run.logged(Level::debug, fmt::format("tcp 127.0.0.1:{}: done", server.port())));
  }
}

// The application's connection fails mid-upload (the stack ended, say): the server must see a
// reset, not the end of the data, or the cut upload would pass for a whole one.
TEST(TcpFlow, ADirectUploadCutShortReachesTheServerAsAReset) {
  TcpRun run("direct_net=127.0.0.0/8\n");
  LoopbackServer server(run.ctx);
  run.start(loopback(server.port()));
  run.stream->send(text_view("partial"));
  // The data must have arrived before the read fails, so that the server has a part of the upload
  // in hand when the connection breaks.
  ASSERT_TRUE(run.settle([&] { return server.state()->received == text_bytes("partial"); }));
  run.stream->fail_reads(Error(ErrorKind::BrokenPipe, "channel closed"));
  ASSERT_TRUE(run.settle([&] { return run.done.ready() && server.state()->client_ended; }));
  // client_ended alone would also hold for an orderly close; this flag tells the two apart.
  EXPECT_TRUE(server.state()->client_reset);
  EXPECT_TRUE(
      run.logged(Level::debug, fmt::format("tcp 127.0.0.1:{}: channel closed", server.port())));
}

}  // namespace
}  // namespace zq::core
