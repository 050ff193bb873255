// Both carriers end to end: a client session over a real carrier to the test relay on loopback,
// whose multiplexer peer connects streams to a loopback echo target.

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/log.hpp"
#include "tunnel/poll_carrier.hpp"
#include "tunnel/stream_carrier.hpp"
#include "tunnel/tests/session_fixture.hpp"

namespace zq::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunTime;

// Parameter of CarrierTest: a TEST_P body runs once with Stream and once with Poll, so whatever it
// asserts has to hold for both transports.
enum class Kind { Stream, Poll };

// Both carriers get the same 6 s setting and the same clock, and callers see only the common
// Carrier interface. A difference in outcome between the two runs therefore comes from the
// transport itself.
std::shared_ptr<const Carrier> make_carrier(Kind kind, TlsClientConfig tls, rt::Clock& clock) {
  if (kind == Kind::Stream) return std::make_shared<StreamCarrier>(std::move(tls), 6s, clock);
  return std::make_shared<PollCarrier>(std::move(tls), 6s, clock);
}

// Equal byte counts would still hold if bytes were damaged or swapped, so the digests are compared
// too. The clean end is checked apart from the data, since a stream can deliver its last byte and
// still finish with an error.
void expect_intact(const testing::Transfer& t, std::uint64_t bytes) {
  EXPECT_EQ(t.sent, bytes);
  EXPECT_EQ(t.received, bytes);
  EXPECT_EQ(t.received_digest, t.sent_digest);
  EXPECT_TRUE(t.clean_end);
}

class CarrierTest : public ::testing::TestWithParam<Kind> {
 protected:
  void start_relay(relay::RelayOptions options = testing::relay_options()) {
    relay_ = *relay::TestRelay::start(rt_.executor(), std::move(options));
  }
  void SetUp() override { start_relay(); }
  // Stops the relay while the run time it was started on still exists, as the members are
  // destroyed after this. The null check covers a start that never filled relay_.
  void TearDown() override {
    if (relay_) relay_->stop();
  }
  std::shared_ptr<const Carrier> carrier(rt::Clock& clock = rt::SystemClock::instance()) {
    return make_carrier(GetParam(), testing::test_tls(), clock);
  }
  // Blocks the test thread until the session is open. An EXPECT in a helper does not stop the
  // caller, so a failure comes back as an empty handle and the tests follow with ASSERT_TRUE. The
  // streamed error text is evaluated only when the expectation fails, so a good result's error()
  // is never read.
  SessionHandle session(rt::Clock& clock = rt::SystemClock::instance()) {
    auto s = rt_.run(testing::open_session(carrier(clock), relay_->url(), clock));
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? *s : SessionHandle();
  }
  testing::Transfer transfer(const SessionHandle& s, std::uint64_t bytes, std::uint64_t seed = 1) {
    return rt_.run(testing::echo_transfer(s.session(), echo_.endpoint(), bytes, seed),
                   std::chrono::seconds(240));
  }

  // Declared before the echo server and the relay because both are built on it: members are
  // destroyed in reverse order, so the run time goes last.
  RunTime rt_{4};
  testing::EchoServer echo_{rt_.io()};
  std::shared_ptr<relay::TestRelay> relay_;
};

TEST_P(CarrierTest, Carries64MiBBothWaysIntact) {
  auto s = session();
  ASSERT_TRUE(s);
  // 64 << 20 is 67,108,864 bytes in each direction. The session still being open and the relay
  // counting a single handshake show that one session carried all of it, with no second one opened
  // on the way.
  constexpr std::uint64_t SIZE = 64ull << 20;
  expect_intact(transfer(s, SIZE), SIZE);
  EXPECT_FALSE(s->is_closed());
  EXPECT_EQ(relay_->stats().handshakes, 1u);
}

TEST_P(CarrierTest, ManyConcurrentStreams) {
  auto s = session();
  ASSERT_TRUE(s);
  constexpr int STREAMS = 48;
  constexpr std::uint64_t SIZE = 200000;
  std::vector<std::future<testing::Transfer>> results;
  // Seeds run from 1 to 48, so the streams carry different content and bytes delivered to the
  // wrong stream would spoil its digest. All transfers are started before the first result is
  // awaited, which makes them overlap in the session.
  for (int i = 0; i < STREAMS; ++i) {
    results.push_back(testing::spawn(
        rt_.io(), testing::echo_transfer(s.session(), echo_.endpoint(), SIZE, i + 1)));
  }
  for (auto& r : results) {
    // A stream that hangs fails here after its limit; calling get() straight away would block the
    // test for ever.
    ASSERT_EQ(r.wait_for(120s), std::future_status::ready);
    expect_intact(r.get(), SIZE);
  }
  // One target connection per stream: 48 opened means that no stream was connected twice and none
  // shared a target.
  EXPECT_EQ(relay_->target_counters()->opened.load(), static_cast<std::uint64_t>(STREAMS));
}

TEST_P(CarrierTest, TargetsBeyondLoopbackAreNotReached) {
  auto s = session();
  ASSERT_TRUE(s);
  // The address belongs to a block reserved for documentation, so no real host is meant by it. The
  // client sees the refusal as a stream without data or a clean end, and the relay's counter shows
  // that it was the relay that turned the target down.
  auto t = rt_.run(testing::echo_transfer(
      s.session(), asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 80), 1000, 1));
  EXPECT_EQ(t.received, 0u);
  EXPECT_FALSE(t.clean_end);
  EXPECT_EQ(relay_->target_counters()->refused.load(), 1u);
}

TEST_P(CarrierTest, DatagramsReachAUdpTargetAndComeBack) {
  // The echo task and the closing below take turns on the socket's strand.
  auto strand = asio::make_strand(rt_.io());
  // Port 0 lets the system choose a free port; target.local_endpoint() later tells the session
  // which one it was.
  asio::ip::udp::socket target(strand,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The socket is passed as an argument and not captured: the closure is a temporary that dies at
  // the end of this statement, while a coroutine keeps its parameters in its own frame. The future
  // is what lets the test wait for the task before the socket goes out of scope.
  auto echo_done = asio::co_spawn(
      strand,
      [](asio::ip::udp::socket& sock) -> asio::awaitable<void> {
        // Larger than any UDP payload can be, so no datagram is cut short on its way through the
        // echo.
        std::array<std::uint8_t, 65536> buf;
        asio::ip::udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from,
                                                          asio::as_tuple(asio::use_awaitable));
          // Closing the socket completes the pending receive with an error, which is this loop's
          // way out.
          if (ec) co_return;
          co_await sock.async_send_to(asio::buffer(buf.data(), n), from,
                                      asio::as_tuple(asio::use_awaitable));
        }
      }(target),
      asio::use_future);
  auto s = session();
  ASSERT_TRUE(s);
  auto echoed = rt_.run([](std::shared_ptr<Session> session,
                           asio::ip::udp::endpoint to) -> asio::awaitable<std::vector<Bytes>> {
    std::vector<Bytes> got;
    auto stream =
        co_await open_stream(session, proto::target_from_socket_addr(to, proto::TargetKind::Udp));
    if (!stream) co_return got;
    // One datagram is in flight at a time: the reply is awaited before the next is sent, so the
    // order of the results does not rest on UDP keeping order.
    for (std::size_t size : {1u, 1200u, 16384u}) {
      // The fill byte is the size cut to eight bits: 1 gives 1, 1200 (0x4B0) gives 0xB0, and 16384
      // (0x4000) gives 0.
      send_datagram(stream->send, Bytes(size, static_cast<std::uint8_t>(size)));
      // When no datagram comes back, the result list stays short and the size check of 3 below
      // reports it.
      if (auto d = co_await recv_datagram(stream->recv)) got.push_back(std::move(*d));
    }
    co_return got;
  }(s.session(), target.local_endpoint()));
  ASSERT_EQ(echoed.size(), 3u);
  EXPECT_EQ(echoed[1], Bytes(1200, static_cast<std::uint8_t>(1200)));
  EXPECT_EQ(echoed[2].size(), 16384u);
  asio::post(strand, [&target] {
    boost::system::error_code ignored;
    target.close(ignored);
  });
  echo_done.wait();  // the task uses the socket until it sees the close
}

// The name function replaces the numeric index, so a run reads like
// Both/CarrierTest.ManyConcurrentStreams/Poll.
INSTANTIATE_TEST_SUITE_P(Both, CarrierTest, ::testing::Values(Kind::Stream, Kind::Poll),
                         [](const auto& info) {
                           return info.param == Kind::Stream ? "Stream" : "Poll";
                         });

// ---- the stream carrier ----

class StreamCarrierTest : public ::testing::Test {
 protected:
  // No relay is started in SetUp here, because link handlers and raw bodies are part of the
  // options and have to be chosen before the start.
  void start_relay(relay::RelayOptions options) {
    relay_ = *relay::TestRelay::start(rt_.executor(), std::move(options));
  }
  // Standard options with faults from the first connection on. Tests that go through several
  // faults start with none and call set_faults on the running relay.
  void start_relay(relay::Faults faults) {
    auto o = testing::relay_options();
    o.faults = faults;
    start_relay(std::move(o));
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }
  // Gives the bare carrier connection with no session handshake over it, so a test can see single
  // messages and the carrier's own errors. The carrier is a local and is gone on return, so the
  // connection has to work without it.
  Result<CarrierConn> connect(std::string url, TlsClientConfig tls = testing::test_tls()) {
    StreamCarrier carrier(std::move(tls), 6s);
    return rt_.run(carrier.connect(std::move(url), std::nullopt));
  }

  rt::ManualClock manual_clock_;  // declared first: destroyed after the run time's threads end
  RunTime rt_{2};
  std::shared_ptr<relay::TestRelay> relay_;
};

TEST_F(StreamCarrierTest, RejectionsNameTheStatus) {
  // 299 lies in the success class and must still be rejected, so a 2xx check alone would not pass.
  // It also has no standard reason phrase, which brings out the fallback text.
  const std::pair<int, const char*> cases[] = {
      {403, "tunnel request rejected: 403 Forbidden"},
      {502, "tunnel request rejected: 502 Bad Gateway"},
      {299, "tunnel request rejected: 299 <unknown status code>"},
  };
  start_relay(relay::Faults{});
  for (const auto& [status, text] : cases) {
    relay::Faults f;
    f.reject_status = status;
    relay_->set_faults(f);
    auto conn = connect(relay_->url());
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), other_error(text));
  }
}

TEST_F(StreamCarrierTest, RelayWithAnUntrustedCertificateIsRefused) {
  start_relay(relay::Faults{});
  auto conn =
      connect(relay_->url(), *build_tls_config_with_roots(fake::make_test_certificates().ca_pem));
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().text().find("invalid peer certificate"), std::string::npos)
      << conn.error().text();
  auto bad_url = connect("http://127.0.0.1/t");
  // Comparing the whole text shows that the URL's scheme was the cause, and not a dial that
  // happened to fail.
  EXPECT_EQ(bad_url.error(), other_error("tunnel url must be https://"));
}

TEST_F(StreamCarrierTest, RecordsAreCutFromTheBodyWhereverPiecesEnd) {
  auto options = testing::relay_options();
  // The handler's bytes become the response body as they are, so it writes the two-byte length
  // prefixes itself and decides where a piece ends.
  options.raw_stream_body = true;
  options.link_handler = [](relay::RelayLink link) -> asio::awaitable<void> {
    co_await link.from_client.receive();
    // Two and a half records, then the rest of the third and an empty record, then half a record.
    Bytes first = {0, 2, 'a', 'b', 0, 1, 'c', 0, 3, 'd'};
    // {0,2,a,b} and {0,1,c} are complete. {0,3,d} announces three bytes and brings one, so the
    // carrier has to keep the 'd' until more arrives.
    co_await link.to_client.send(std::move(first));
    // 'e' and 'f' complete the third record. The {0,0} after them is a record of length zero,
    // which must come out as an empty message and not be taken for the end.
    Bytes second = {'e', 'f', 0, 0};
    co_await link.to_client.send(std::move(second));
    // Nine bytes are announced and one follows before the body ends, so this record can never be
    // completed and 'x' must not reach the receiver.
    Bytes third = {0, 9, 'x'};
    co_await link.to_client.send(std::move(third));
  };
  start_relay(std::move(options));
  log::Capture logs(log::Level::info);
  auto conn = connect(relay_->url());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  // The link handler waits for one message before it writes, so this send is what sets the
  // response body going.
  ASSERT_EQ(conn->outgoing.try_send(Bytes{1}), rt::SendStatus::Sent);
  std::vector<Bytes> got;
  rt_.run([](CarrierConn& c, std::vector<Bytes>& out) -> asio::awaitable<void> {
    while (auto m = co_await c.incoming.receive()) out.push_back(std::move(*m));
  }(*conn, got));
  EXPECT_EQ(got, (std::vector<Bytes>{{'a', 'b'}, {'c'}, {'d', 'e', 'f'}, {}}));
  EXPECT_TRUE(logs.contains(log::Level::info, "carrier: body ended by peer", "zq_tunnel::carrier"));
}

TEST_F(StreamCarrierTest, DroppingOutgoingEndsTheRequestAfterQueuedMessages) {
  auto options = testing::relay_options();
  // Shared ownership, because the handler is kept in the relay's options and fills the vector from
  // the run time's threads while the test holds its own reference.
  auto seen = std::make_shared<std::vector<Bytes>>();
  options.link_handler = [seen](relay::RelayLink link) -> asio::awaitable<void> {
    while (auto m = co_await link.from_client.receive()) seen->push_back(std::move(*m));
  };
  start_relay(std::move(options));
  auto conn = connect(relay_->url());
  ASSERT_TRUE(conn.has_value());
  for (std::uint8_t i = 0; i < 3; ++i) conn->outgoing.try_send(Bytes(1000, i));
  // Replacing the sender with an empty one drops the connection's sending end while messages may
  // still be queued. They have to go out before the request body ends.
  conn->outgoing = rt::Sender<Bytes>();
  // The relay's link ends with the request body, and so does the response.
  auto end = rt_.run([](CarrierConn& c) -> asio::awaitable<bool> {
    co_return !(co_await c.incoming.receive());
  }(*conn));
  EXPECT_TRUE(end);
  // The response ends with the handler, so its last push_back comes before this read.
  ASSERT_EQ(seen->size(), 3u);
  EXPECT_EQ((*seen)[2], Bytes(1000, 2));
}

TEST_F(StreamCarrierTest, TwoAttemptsOnOneCarrierOpenTwoConnections) {
  start_relay(relay::Faults{});
  auto carrier = std::make_shared<StreamCarrier>(testing::test_tls(), 6s);
  // Both attempts are started before either result is read, so they overlap. Each must still open
  // its own connection and not join the other's.
  auto a = testing::spawn(rt_.io(), carrier->connect(relay_->url(), std::nullopt));
  auto b = testing::spawn(rt_.io(), carrier->connect(relay_->url(), std::nullopt));
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  EXPECT_EQ(relay_->stats().connections, 2u);
  EXPECT_EQ(relay_->stats().last_path, "/t");
}

TEST_F(StreamCarrierTest, RelayFaultsCloseTheSessionWithTheirReason) {
  // The prefix is compared with the start of the close reason, so an empty one accepts any reason.
  // A null log_line means that the case has no log check.
  struct Case {
    const char* name;
    relay::Faults faults;
    const char* reason_prefix;
    const char* log_line;
  };
  relay::Faults bad;
  bad.bad_records = true;
  relay::Faults reset;
  reset.reset_streams = true;
  const Case cases[] = {
      {"undecryptable record", bad, "reader: noise: ", nullptr},
      {"stream reset", reset, "", "carrier: body error: stream error: INTERNAL_ERROR"},
  };
  start_relay(relay::Faults{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->set_faults(c.faults);
    // Created anew for each case, so a line logged during the previous case cannot satisfy this
    // one.
    log::Capture logs(log::Level::info);
    auto carrier = std::make_shared<StreamCarrier>(testing::test_tls(), 6s);
    auto s = rt_.run(testing::open_session(carrier, relay_->url(), rt::SystemClock::instance()));
    if (!s) continue;  // a reset may already fail the handshake; either way the tunnel is gone
    ASSERT_TRUE(testing::eventually([&] { return (*s)->is_closed(); }));
    // rfind with position 0 tests only the start of the string, so the result 0 means "begins with
    // the prefix".
    EXPECT_EQ((*s)->close_reason()->rfind(c.reason_prefix, 0), 0u) << *(*s)->close_reason();
    if (c.log_line) EXPECT_TRUE(logs.contains(log::Level::info, c.log_line, "zq_tunnel::carrier"));
  }
}

TEST_F(StreamCarrierTest, AStalledRelayIsFoundByTheSessionsLivenessProbe) {
  relay::Faults stall;
  stall.stall = true;
  start_relay(stall);
  auto& clock = manual_clock_;  // outlives the run time's threads
  // Carrier and session share the manual clock, so one advance moves the timers of both.
  auto carrier = std::make_shared<StreamCarrier>(testing::test_tls(), 6s, clock);
  auto s = rt_.run(testing::open_session(carrier, relay_->url(), clock));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // Nothing comes back once the relay stalls: the keep-alive's pings and then the probe go
  // unanswered, and the session ends within the probe's wait.
  ASSERT_TRUE(testing::eventually(
      [&] {
        // Time moves in steps of a second, not in one jump, because a later timer is armed only
        // after an earlier one has fired and the session has had real time to react.
        clock.advance(1s);
        return (*s)->is_closed();
      },
      20000ms));
  const auto reason = (*s)->close_reason().value_or("");
  // Both texts are right endings: the probe's wait and the idle limit run on the same clock, and
  // either may end the session first.
  EXPECT_TRUE(reason == "no reply to new data after a silence" ||
              reason == "no data from peer (idle timeout)")
      << reason;
}

// ---- the poll carrier ----

class PollCarrierTest : public StreamCarrierTest {
 protected:
  // The carrier gets the session's clock, so a test with manual time also moves the waits between
  // resent requests.
  SessionHandle session(std::string url, rt::Clock& clock = rt::SystemClock::instance()) {
    auto carrier = std::make_shared<PollCarrier>(testing::test_tls(), 6s, clock);
    auto s = rt_.run(testing::open_session(carrier, std::move(url), clock));
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? *s : SessionHandle();
  }
  testing::Transfer transfer(const SessionHandle& s, std::uint64_t bytes) {
    return rt_.run(testing::echo_transfer(s.session(), echo_.endpoint(), bytes, 7),
                   std::chrono::seconds(120));
  }
  // A member of the derived class, so it is destroyed before the base's run time, whose io context
  // it uses.
  testing::EchoServer echo_{rt_.io()};
};

TEST_F(PollCarrierTest, RequestsGoToTheUrlPathWithTheSessionQuery) {
  start_relay(relay::Faults{});
  PollCarrier carrier(testing::test_tls(), 6s);
  EXPECT_EQ(carrier.name(), "poll");
  // The URL's own query is not kept: "/t?x=1" must turn into "/t?p=...&u=0".
  auto conn = rt_.run(carrier.connect(relay_->url("127.0.0.1", "/t?x=1"), std::nullopt));
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(relay_->stats().connections, 0u);  // connect opens nothing
  conn->outgoing.try_send(Bytes(10, 1));
  ASSERT_TRUE(testing::eventually([&] { return relay_->stats().poll_requests >= 1; }));
  const auto path = relay_->stats().last_path;
  EXPECT_EQ(path.rfind("/t?p=", 0), 0u) << path;
  // 5 + 32 + 4 = 41 characters. The exact length also rules out that "x=1" was carried along
  // somewhere in the middle.
  EXPECT_EQ(path.size(), std::string("/t?p=").size() + 32 + std::string("&u=0").size()) << path;
  EXPECT_EQ(path.substr(path.size() - 4), "&u=0");
  // An empty path must become "/" in the request, as an HTTP request path cannot be empty.
  auto bare = rt_.run(carrier.connect(relay_->url("127.0.0.1", ""), std::nullopt));
  bare->outgoing.try_send(Bytes(10, 1));
  // The request count is already past one from the first connection, so the new path itself is
  // what to wait for.
  ASSERT_TRUE(testing::eventually([&] { return relay_->stats().last_path.rfind("/?p=", 0) == 0; }));
}

TEST_F(PollCarrierTest, FailedAndMisnumberedAnswersAreRecoveredFrom) {
  struct Case {
    const char* name;
    relay::Faults faults;
  };
  relay::Faults failing;
  // Three failures stay below the six in a row that end the transport, so the session has to
  // survive them.
  failing.poll_fail_count = 3;
  relay::Faults short_answers;
  short_answers.short_poll_answers = 2;
  relay::Faults duplicates;
  duplicates.duplicate_seq = true;
  relay::Faults reordered;
  reordered.reorder_seq = true;
  const Case cases[] = {{"502 answers", failing},
                        {"short answers", short_answers},
                        {"duplicate seq", duplicates},
                        {"reordered seq", reordered}};
  start_relay(relay::Faults{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->set_faults(c.faults);
    auto s = session(relay_->url());
    ASSERT_TRUE(s);
    // 2 << 20 is 2,097,152 bytes. A repeated answer taken twice would show in the count, and
    // answers taken in the wrong order in the digest.
    constexpr std::uint64_t SIZE = 2 << 20;
    expect_intact(transfer(s, SIZE), SIZE);
    EXPECT_FALSE(s->is_closed()) << s->close_reason().value_or("");
  }
}

TEST_F(PollCarrierTest, TransportEndsAfterRepeatedFailuresWhenTheRelayIsGone) {
  start_relay(relay::Faults{});
  auto& clock = manual_clock_;  // outlives the run time's threads
  auto s = session(relay_->url(), clock);
  ASSERT_TRUE(s);
  // Together these two calls leave the carrier neither a listener to dial again nor an old
  // connection to go on using.
  relay_->stop();
  relay_->drop_connections();
  // Six failures in a row, the resends 200 ms to 1 s apart.
  ASSERT_TRUE(testing::eventually(
      [&] {
        // A step is as long as the shortest resend wait. Six failures have five waits between
        // them, so at 1 s at most they add up to no more than 5 s of manual time.
        clock.advance(200ms);
        return s->is_closed();
      },
      20000ms));
  // The session reports that its carrier ended, not the request failure that came last.
  EXPECT_EQ(*s->close_reason(), "carrier closed");
}

}  // namespace
}  // namespace zq::tunnel
