/*
 * Runs whole UDP flows between an in-memory application stream and either a loopback echo socket
 * or a relay handler behind a fake tunnel. Besides routing and loop detection, the tests check
 * that DNS answers passing through the tunnel update the direct rules, which later flows then
 * follow. Datagram boundaries must survive both routes, and a full tunnel queue drops datagrams
 * instead of slowing the flow.
 */
#include "core/udp_flow.hpp"

#include <gtest/gtest.h>

#include "core/flow_meter.hpp"
#include "core/tests/flow_fixture.hpp"

namespace zq::core {
namespace {

using namespace testing;
using Level = log::Level;
namespace ip = asio::ip;

// The application's end of a UDP flow, in memory.
class FakeUdpStream final : public UdpFlowStream {
 public:
  // Datagrams from the test pass through a channel to read(), and whatever the flow writes is
  // collected in a shared vector that outlives the stream. The channel is unbounded, so send() can
  // queue any number of datagrams before the flow runs.
  FakeUdpStream(rivlet::SocketAddress source, rivlet::SocketAddress destination)
      : source_(source), destination_(destination) {
    auto [tx, rx] = rt::make_unbounded_channel<Bytes>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  void send(ByteView datagram) { (void)tx_.try_send(Bytes(datagram.begin(), datagram.end())); }
  void end() { tx_.close(); }
  std::shared_ptr<std::vector<Bytes>> received() const { return received_; }

  const rivlet::SocketAddress& source() const override { return source_; }
  const rivlet::SocketAddress& destination() const override { return destination_; }
  // Returns one datagram a call and drops what does not fit the buffer. A closed channel reads as
  // 0 bytes, the end of the flow; an empty datagram would look the same.
  asio::awaitable<Result<std::size_t>> read(MutableByteView buffer) override {
    auto next = co_await rx_.receive();
    if (!next) co_return std::size_t{0};
    const std::size_t n = std::min(buffer.size(), next->size());
    std::copy_n(next->begin(), n, buffer.begin());
    co_return n;
  }
  asio::awaitable<Status> write(ByteView datagram) override {
    received_->emplace_back(datagram.begin(), datagram.end());
    co_return Status{};
  }

 private:
  rivlet::SocketAddress source_, destination_;
  rt::Sender<Bytes> tx_;
  rt::Receiver<Bytes> rx_;
  std::shared_ptr<std::vector<Bytes>> received_ = std::make_shared<std::vector<Bytes>>();
};

// A DNS response to one question with a CNAME and then the given A records (RFC 1035 4.1).
Bytes dns_answer(const std::string& question,
                 const std::vector<std::array<std::uint8_t, 4>>& addresses, std::uint32_t ttl) {
  // The 12-byte header: an id, the flags of a successful response, one question, and one answer
  // more than there are addresses, to count the CNAME. Two addresses give an answer count of 3.
  Bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<std::uint8_t>(addresses.size() + 1),
             0,    0,    0,    0};
  std::size_t start = 0;
  while (start <= question.size()) {
    const auto dot = std::min(question.find('.', start), question.size());
    m.push_back(static_cast<std::uint8_t>(dot - start));
    m.insert(m.end(), question.begin() + static_cast<std::ptrdiff_t>(start),
             question.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The first 0 closes the name; the rest is type A, class IN.
  m.insert(m.end(), {0, 0, 1, 0, 1});
  auto record = [&](std::uint16_t type, const Bytes& data) {
    // C0 0C is a compression pointer to offset 12, where the question's name starts right after
    // the header.
    m.insert(m.end(), {0xC0, 0x0C, 0, static_cast<std::uint8_t>(type), 0, 1});
    // The TTL goes out high byte first: 86400 is 0x00015180 and becomes 00 01 51 80.
    for (int shift = 24; shift >= 0; shift -= 8)
      m.push_back(static_cast<std::uint8_t>(ttl >> shift));
    m.insert(m.end(), {0, static_cast<std::uint8_t>(data.size())});
    m.insert(m.end(), data.begin(), data.end());
  };
  record(5, {0xC0, 0x0C});  // CNAME pointing back at the question, skipped
  for (const auto& a : addresses) record(1, Bytes(a.begin(), a.end()));
  return m;
}

// A relay-side handler that answers every datagram of a UDP stream with `answer`.
tunnel::MuxPeer::StreamHandler answering(Bytes answer) {
  return [answer = std::move(answer)](tunnel::MuxStream stream,
                                      proto::Target) -> asio::awaitable<void> {
    // The loop ends when no further datagram can come; returning then releases the stream.
    while (auto datagram = co_await tunnel::recv_datagram(stream.recv))
      tunnel::send_datagram(stream.send, answer);
  };
}

// One flow at a time: start() replaces stream, received and done, so a test that starts a second
// flow ends the first one beforehand. As the flow owns the stream, stream may be used only while
// the flow runs; received stays valid.
struct UdpRun : FlowEnv {
  using FlowEnv::FlowEnv;
  FakeUdpStream* stream = nullptr;
  std::shared_ptr<std::vector<Bytes>> received;
  Pending<bool> done;

  void start(rivlet::SocketAddress destination, const std::string& source_ip = "10.66.0.2") {
    auto s = std::make_unique<FakeUdpStream>(socket_address(source_ip, 50000), destination);
    stream = s.get();
    received = s->received();
    // Everything is passed as a parameter, so it is kept in the coroutine frame after the lambda
    // is gone.
    done = spawn(ctx.get_executor(),
                 [](std::unique_ptr<FakeUdpStream> s, std::shared_ptr<LinkStatus> l,
                    std::shared_ptr<ConnectContext> c,
                    std::shared_ptr<DirectRules> r) -> asio::awaitable<bool> {
                   co_await udp_flow_task(std::move(s), l, c, r);
                   co_return true;
                 }(std::move(s), link, context, rules));
  }
  bool settle(const std::function<bool()>& pred) { return run_until(ctx, pred); }
};

// Echoes datagrams on a loopback address, prefixed with "echo ".
class UdpEcho {
 public:
  UdpEcho(asio::io_context& ctx, const std::string& address)
      : socket_(ctx, {ip::make_address(address), 0}) {
    asio::co_spawn(ctx, serve(), asio::detached);
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    // Large enough for any UDP datagram, so none is cut.
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string reply =
          "echo " + std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      co_await socket_.async_send_to(asio::buffer(reply), from,
                                     asio::as_tuple(asio::use_awaitable));
    }
  }
  ip::udp::socket socket_;
};

TEST(UdpFlow, ADirectNetworkGoesDirectAndAFlowOnTheSourceAddressIsALoop) {
  {
    UdpRun run("direct_net=127.0.0.0/8\n");
    UdpEcho echo(run.ctx, "127.0.0.1");
    run.start(socket_address("127.0.0.1", echo.port()));
    run.stream->send(text_view("one"));
    run.stream->send(text_view("two"));
    ASSERT_TRUE(run.settle([&] { return run.received->size() == 2; }));
    EXPECT_EQ((*run.received)[0], text_bytes("echo one"));
    EXPECT_EQ(run.attempts, 0u);
    // Read before the stream ends, while the flow still counts itself as open.
    EXPECT_EQ(run.link->udp.load(), 1u);
    run.stream->end();
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
    EXPECT_EQ(run.link->udp.load(), 0u);
  }
  {
    UdpRun run("direct_net=127.0.0.0/8\n");
    UdpEcho echo(run.ctx, "127.0.0.1");
    run.start(socket_address("127.0.0.1", echo.port()), "127.0.0.1");
    // The application sent nothing, so the loop is recognised from the addresses alone: the direct
    // socket's local address equals the flow's source.
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
    EXPECT_TRUE(run.logged(
        Level::warn,
        fmt::format("loop: a direct datagram flow to 127.0.0.1:{} went into the tunnel; dropped",
                    echo.port())));
  }
}

TEST(UdpFlow, TunnelledDnsAnswersTeachTheAddressesOfDirectSites) {
  UdpRun run("direct=bank.test\n");
  const Bytes answer = dns_answer("www.bank.test", {{127, 0, 0, 7}, {127, 0, 0, 8}}, 86400);
  run.handler = answering(answer);
  run.start(socket_address("192.0.2.53", 53));
  // The request is not DNS at all; what is learned comes from the answer, whose question carries
  // the name.
  run.stream->send(text_view("query"));
  ASSERT_TRUE(run.settle([&] { return run.received->size() == 1; }));
  EXPECT_EQ((*run.received)[0], answer);  // unchanged
  EXPECT_EQ(
      run.targets.at(0),
      (proto::Target{proto::TargetKind::Udp, {proto::TargetAddr::Ipv4{{192, 0, 2, 53}}}, 53}));
  for (const char* learned : {"127.0.0.7", "127.0.0.8"}) {
    // The record's TTL is 86400 s but the address is kept for 3600 s only, so the lifetime is
    // capped. The manual clock has not moved, which makes an exact comparison possible.
    EXPECT_EQ(run.rules->learned_direct.expiry_of(ip::make_address(learned)),
              run.clock.now() + 3600s)
        << learned;
  }
  run.stream->end();
  ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));

  // A later flow to a learned address goes direct.
  UdpEcho echo(run.ctx, "127.0.0.7");
  // No direct network is configured here, so only the learned address can send this flow past the
  // tunnel. The target count below stays at 1, the DNS flow's own.
  run.start(socket_address("127.0.0.7", echo.port()));
  run.stream->send(text_view("hi"));
  ASSERT_TRUE(run.settle([&] { return run.received->size() == 1; }));
  EXPECT_EQ((*run.received)[0], text_bytes("echo hi"));
  EXPECT_EQ(run.targets.size(), 1u);
  run.stream->end();
  ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
}

TEST(UdpFlow, ATunnelOnlyAnswerKeepsItsAddressInTheTunnel) {
  UdpRun run("direct_net=198.51.100.0/24\n");
  run.handler = answering(dns_answer("rr1.googlevideo.com", {{198, 51, 100, 9}}, 30));
  run.start(socket_address("192.0.2.53", 53));
  run.stream->send(text_view("query"));
  ASSERT_TRUE(run.settle([&] { return run.received->size() == 1; }));
  // Both addresses lie in the direct network. The one named in the answer for a tunnel-only site
  // is excluded from it, and its neighbour is not.
  EXPECT_FALSE(is_direct_address(*run.rules, ip::make_address("198.51.100.9"), run.clock.now()));
  EXPECT_TRUE(is_direct_address(*run.rules, ip::make_address("198.51.100.10"), run.clock.now()));
  run.stream->end();
  ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
}

// Datagrams larger than one packet (the stack reassembles the application's fragments) cross
// whole: directly up to what UDP carries, through the tunnel up to what one frame carries.
TEST(UdpFlow, LargeDatagramsCrossWhole) {
  std::string big(30000, '\0');
  // The i / 13 term keeps the pattern from repeating every 256 bytes, so a piece that is lost or
  // misplaced shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 13);
  {
    UdpRun run("direct_net=127.0.0.0/8\n");
    UdpEcho echo(run.ctx, "127.0.0.1");
    run.start(socket_address("127.0.0.1", echo.port()));
    run.stream->send(text_view(big));
    ASSERT_TRUE(run.settle([&] { return run.received->size() == 1; }));
    EXPECT_TRUE((*run.received)[0] == text_bytes("echo " + big));
    run.stream->end();
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
  }
  {
    UdpRun run;
    auto sizes = std::make_shared<std::vector<std::size_t>>();
    run.handler = [sizes](tunnel::MuxStream stream, proto::Target) -> asio::awaitable<void> {
      while (auto datagram = co_await tunnel::recv_datagram(stream.recv)) {
        sizes->push_back(datagram->size());
        tunnel::send_datagram(stream.send, *datagram);
      }
    };
    run.start(socket_address("192.0.2.7", 9000));
    // The largest datagram one frame can carry; substr would shorten it to 30000 bytes if the
    // limit were higher.
    const std::string frame_max = big.substr(0, proto::MAX_FRAME_PAYLOAD);
    // The temporary string is enough, because send() copies the datagram before the statement
    // ends.
    run.stream->send(text_view(big.substr(0, 8000)));
    run.stream->send(text_view(frame_max));
    ASSERT_TRUE(run.settle([&] { return run.received->size() == 2; }));
    // Two datagrams sent, two received, each with its own size: none was split or joined with the
    // other.
    EXPECT_EQ(*sizes, (std::vector<std::size_t>{8000, frame_max.size()}));
    EXPECT_TRUE((*run.received)[1] == text_bytes(frame_max));
    run.stream->end();
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
  }
}

// A tunnelled flow ends, without an error, when the relay closes its stream or the session ends.
TEST(UdpFlow, ATunnelledFlowEndsWithItsStreamOrSession) {
  // In the first round the handler returns after one datagram, which closes just the stream. In
  // the second it keeps reading, and the test closes the whole session from the client's side.
  for (const bool whole_session : {false, true}) {
    SCOPED_TRACE(whole_session ? "session" : "stream");
    UdpRun run;
    auto seen = std::make_shared<std::size_t>(0);
    run.handler = [seen, whole_session](tunnel::MuxStream stream,
                                        proto::Target) -> asio::awaitable<void> {
      while (co_await tunnel::recv_datagram(stream.recv)) {
        ++*seen;
        if (!whole_session) co_return;  // releasing the stream closes it
      }
    };
    run.start(socket_address("192.0.2.9", 9));
    run.stream->send(text_view("one"));
    ASSERT_TRUE(run.settle([&] { return *seen == 1; }));
    if (whole_session) run.sessions.at(0).client->close_session("test");
    ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
    EXPECT_EQ(run.link->udp.load(), 0u);
    // A flow that fails logs a line starting with "udp "; none may appear for either ending.
    for (const auto& e : run.capture.events())
      EXPECT_NE(e.message.rfind("udp ", 0), 0u) << e.message;
  }
}

// Datagrams are never waited for: a full tunnel queue drops them, and they still count as sent.
TEST(UdpFlow, DatagramsDroppedOnAFullQueueStillCountAsSent) {
  UdpRun run;
  auto seen = std::make_shared<std::size_t>(0);
  run.handler = [seen](tunnel::MuxStream stream, proto::Target) -> asio::awaitable<void> {
    while (co_await tunnel::recv_datagram(stream.recv)) ++*seen;
  };
  run.start(socket_address("192.0.2.9", 9));
  // All of them are waiting before the flow reads the first: it queues them without a pause, and
  // the session's writer cannot take any until it has.
  constexpr std::size_t COUNT = 100;
  const Bytes datagram(1000, 0x42);
  for (std::size_t i = 0; i < COUNT; ++i) run.stream->send(datagram);
  ASSERT_TRUE(run.settle([&] { return *seen > 0; }));
  run_until(
      run.ctx, [] { return false; }, 200ms);  // whatever was queued arrives
  // At least one datagram was dropped, or the test would say nothing about dropping.
  EXPECT_LT(*seen, COUNT);

  // Stays empty when the flow has no line in the report, so a missing meter fails the comparison
  // instead of passing as some number.
  std::optional<std::uint64_t> sent;
  for (const auto& [delta, line] : meter_registry().lock().traffic_report_lines()) {
    // The blank after the port keeps a longer port number that begins with 9 from matching.
    if (line.rfind("udp 192.0.2.9:9 ", 0) == 0) sent = delta;
  }
  // 100 datagrams of 1000 bytes: 100000, whatever number of them arrived.
  EXPECT_EQ(sent, COUNT * datagram.size());
  run.stream->end();
  ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
}

TEST(UdpFlow, WithoutATunnelTheFlowEndsWithTheError) {
  UdpRun run;
  // With the next attempt 5 s away on a clock that stands still, the flow must report the failure
  // at once.
  run.context->backoff.retry_at = run.clock.now() + 5s;
  run.start(socket_address("192.0.2.53", 53));
  ASSERT_TRUE(run.settle([&] { return run.done.ready(); }));
  EXPECT_TRUE(run.logged(Level::debug, "udp 192.0.2.53:53: not connected"));
  EXPECT_EQ(run.link->udp.load(), 0u);
}

}  // namespace
}  // namespace zq::core
