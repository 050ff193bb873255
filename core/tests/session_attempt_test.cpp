/*
 * These tests run one connection attempt, tunnel_session, against a relay that lives in the same
 * process. The fake carrier records each connect, then either fails with a queued text or returns
 * one end of an in-memory pair and starts a coroutine that plays the relay on the other end.
 * Client and relay share one io_context and a manual clock, so time moves only when a test
 * advances it and long delays cost no real waiting. What the relay saw is left in a shared record
 * that the tests inspect afterwards.
 */
#include "core/session_attempt.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "core/tests/engine_harness.hpp"
#include "proto/handshake.hpp"
#include "tunnel/memory_carrier.hpp"

namespace zq::core {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// How the far end of a fake carrier connection behaves.
enum class Relay { Answers, Closes, Silent, Garbage };

// Filled step by step as the handshake proceeds, so an empty field tells how far it got. The peer
// is stored here because it has to outlive the serve coroutine, which returns as soon as the peer
// is set up.
struct RelaySide {
  std::optional<tunnel::MuxPeer> peer;
  std::optional<std::uint64_t> timestamp;
  std::size_t first_message_size = 0;
};

// A carrier whose connections end in memory at a relay that behaves as told; connects listed in
// `failures` fail with that text first.
class FakeCarrier final : public tunnel::Carrier {
 public:
  FakeCarrier(asio::io_context& ctx, rt::Clock& clock, Relay mode)
      : ctx_(ctx), clock_(clock), mode_(mode) {}

  // Mutable because connect is const in the interface, yet has to record its calls and use up the
  // queued failures.
  mutable std::vector<std::string> failures;
  mutable std::vector<std::pair<std::string, std::optional<std::string>>> connects;
  std::shared_ptr<RelaySide> relay = std::make_shared<RelaySide>();

  asio::awaitable<Result<tunnel::CarrierConn>> connect(
      std::string url, std::optional<std::string> dial) const override {
    // Recorded before the failure check, so failed tries count too; the retry tests rely on this.
    connects.emplace_back(url, dial);
    if (!failures.empty()) {
      auto text = failures.front();
      failures.erase(failures.begin());
      co_return Error(ErrorKind::Other, text);
    }
    auto [client_end, relay_end] = tunnel::make_memory_carrier_pair();
    // The relay side runs on its own, so connect can return the client end at once and the client
    // can then send the first message that serve waits for.
    asio::co_spawn(ctx_, serve(std::move(relay_end)), asio::detached);
    co_return std::move(client_end);
  }
  std::string_view name() const override { return "fake"; }

 private:
  asio::awaitable<void> serve(tunnel::CarrierConn conn) const {
    auto first = co_await conn.incoming.receive();
    if (!first) co_return;
    relay->first_message_size = first->size();
    switch (mode_) {
      case Relay::Closes: co_return;  // dropping the channels ends the client's incoming side
      case Relay::Silent: {
        // The received value does not matter. Returning here would destroy conn and look to the
        // client like Closes instead of silence.
        auto more = co_await conn.incoming.receive();  // holds the connection open
        co_return;
      }
      case Relay::Garbage: {
        (void)co_await conn.outgoing.send(Bytes(48, 0x5a));
        // Waiting keeps the connection open, so the client fails on the unreadable reply and not
        // on a closed channel.
        auto more = co_await conn.incoming.receive();
        co_return;
      }
      case Relay::Answers: break;
    }
    auto responder = proto::HandshakeResponder::read_first_message(*test_keys().relay, *first);
    if (!responder) co_return;
    relay->timestamp = responder->timestamp();
    auto reply = responder->write_reply();
    (void)co_await conn.outgoing.send(std::move(*reply));
    // This consumes the responder, so the timestamp and the reply have to be taken from it first.
    auto transport = std::move(*responder).into_transport();
    relay->peer.emplace(ctx_.get_executor(), clock_, std::move(*transport), std::move(conn),
                        tunnel::echo_stream);
  }

  asio::io_context& ctx_;
  rt::Clock& clock_;
  Relay mode_;
};

struct AttemptRun {
  // The carrier holds references to ctx and clock, so both are declared before it and destroyed
  // after it.
  asio::io_context ctx;
  rt::ManualClock clock{rt::WallTime(std::chrono::seconds(1'700'000'000))};
  std::shared_ptr<const Profile> profile =
      std::make_shared<const Profile>(test_profile("relay=https://relay.test/t"));
  std::shared_ptr<FakeCarrier> carrier;
  Pending<Result<AttemptWin>> result;

  explicit AttemptRun(Relay mode) : carrier(std::make_shared<FakeCarrier>(ctx, clock, mode)) {}

  void start(std::size_t slot, std::optional<std::string> dial = std::nullopt) {
    result = spawn(ctx.get_executor(),
                   tunnel_session(ConnectAttempt{"https://relay.test/t", std::move(dial), 0},
                                  profile, carrier, slot, ctx.get_executor(), clock));
  }
  void advance(rt::Duration d) { rt::advance_and_run(ctx, clock, d); }
};

TEST(SessionAttempt, HandshakesAndStartsASessionThatCarriesStreams) {
  AttemptRun run(Relay::Answers);
  run.start(0, "192.0.2.7:443");
  // Advancing by zero moves no time but runs the work that is ready, which is enough for slot 0
  // because it has no delay.
  run.advance(0ms);
  ASSERT_TRUE(run.result.ready());
  ASSERT_TRUE(*run.result) << run.result->error().text();
  AttemptWin& win = run.result->value();
  EXPECT_EQ(win.carrier_name, "fake");
  EXPECT_EQ(win.slot, 0u);
  EXPECT_EQ(win.attempt.dial, "192.0.2.7:443");
  EXPECT_EQ(run.carrier->connects, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                       {"https://relay.test/t", "192.0.2.7:443"}}));
  // Message 1 carries the 1096-byte payload whose last 8 bytes are the send time.
  EXPECT_EQ(run.carrier->relay->first_message_size, proto::FIRST_MESSAGE_SIZE);
  EXPECT_EQ(run.carrier->relay->timestamp, 1'700'000'000u);

  // The session is passed as a parameter, not captured: the lambda object is a temporary that is
  // gone before the coroutine finishes, while parameters are kept in the coroutine's own frame.
  auto opened =
      spawn(run.ctx.get_executor(),
            [](std::shared_ptr<tunnel::Session> s) -> asio::awaitable<std::string> {
              auto stream = co_await tunnel::open_stream(
                  s, {proto::TargetKind::Tcp, {proto::TargetAddr::Ipv4{{127, 0, 0, 1}}}, 7});
              if (!stream) co_return "open: " + stream.error().text();
              auto hello = text_bytes("hello");
              if (!co_await tunnel::stream_write_all(stream->send, hello)) co_return "write";
              auto echoed = co_await tunnel::stream_recv(stream->recv);
              co_return std::string(echoed.data.begin(), echoed.data.end());
            }(win.handle.session()));
  ASSERT_TRUE(run_until(run.ctx, [&] { return opened.ready(); }));
  EXPECT_EQ(*opened, "hello");
}

// Slot 2 connects after 1400 ms, and the twelve seconds count from that moment, not from the
// start: 1400 + 12000 = 13400 ms. Each limit is checked 1 ms before and exactly on it.
TEST(SessionAttempt, WaitsForItsSlotAndTimesOutTwelveSecondsLater) {
  AttemptRun run(Relay::Silent);
  run.start(2);
  run.advance(1399ms);
  EXPECT_TRUE(run.carrier->connects.empty());
  run.advance(1ms);
  EXPECT_EQ(run.carrier->connects.size(), 1u);
  run.advance(12s - 1ms);
  EXPECT_FALSE(run.result.ready());
  run.advance(1ms);  // 13.4 s after the start
  ASSERT_TRUE(run.result.ready());
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(run.result->error().text(), "timed out");
}

// The connect counts show which errors are retried. "connection refused" ends the attempt after
// one connect, while a network change leads to a second; when that fails as well, its text is
// reported and no third follows.
TEST(SessionAttempt, FailuresOfTheRelayAndTheCarrier) {
  struct Case {
    Relay mode;
    std::vector<std::string> carrier_failures;
    std::string text;
    std::size_t connects;
  };
  const std::vector<Case> cases = {
      {Relay::Closes, {}, "server closed during handshake", 1},
      {Relay::Garbage, {}, "noise: decrypt error", 1},
      {Relay::Answers, {"connection refused"}, "connection refused", 1},
      {Relay::Answers,
       {"net::ERR_NETWORK_CHANGED", "net::ERR_NETWORK_CHANGED"},
       "net::ERR_NETWORK_CHANGED",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AttemptRun run(c.mode);
    run.carrier->failures = c.carrier_failures;
    run.start(0);
    run.advance(0ms);
    ASSERT_TRUE(run.result.ready());
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().text(), c.text);
    EXPECT_EQ(run.carrier->connects.size(), c.connects);
    EXPECT_FALSE(run.carrier->relay->peer.has_value());
  }
}

TEST(SessionAttempt, ANetworkChangeIsTriedOnceMore) {
  AttemptRun run(Relay::Answers);
  // The text differs from the "net::ERR_" form above and still causes a retry. Only one failure is
  // queued, so the second connect reaches the relay and wins.
  run.carrier->failures = {"connect: NETWORK_CHANGED"};
  run.start(0);
  run.advance(0ms);
  ASSERT_TRUE(run.result.ready());
  EXPECT_TRUE(*run.result);
  EXPECT_EQ(run.carrier->connects.size(), 2u);
}

}  // namespace
}  // namespace zq::core
