// The carriers on networks that stall: name servers that never answer, relays that stop in the
// middle of an answer or go away, sessions that stop reading.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

#include "runtime/log.hpp"
#include "tunnel/poll_transport.hpp"
#include "tunnel/stream_carrier.hpp"
#include "tunnel/tests/dns_server.hpp"
#include "tunnel/tests/relay_fixture.hpp"
#include "tunnel/tunnel_url.hpp"

namespace zq::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunTime;
using testing::TestNameServer;

PollBatch batch_of(Bytes message) {
  return std::make_shared<const std::vector<Bytes>>(std::vector<Bytes>{std::move(message)});
}

// Expects `result` to be pending until the request's 30 s limit and to time out there.
template <class T>
void expect_timed_out_at_30s(std::future<Result<T>>& result, rt::ManualClock& clock) {
  auto outcome = testing::outcome_at_limit(result, clock, POLL_REQUEST_TIMEOUT);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), Error(ErrorKind::TimedOut, "timed out"));
}

class SlowNetworkTest : public ::testing::Test {
 protected:
  void start_relay(relay::RelayOptions options = testing::relay_options()) {
    relay_ = *relay::TestRelay::start(rt_.executor(), std::move(options));
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }
  // A config for a relay named by host, whose name only the silent server is asked about.
  std::shared_ptr<CarrierConfig> named_config(rt::Duration dial_timeout, rt::Clock& clock) {
    auto config = *make_carrier_config("https://relay.test:8443/t", std::nullopt,
                                       testing::test_tls(), dial_timeout, clock);
    config->name_lookup.servers = silent_.address();
    return config;
  }

  rt::ManualClock manual_clock_;  // declared first: destroyed after the run time's threads end
  TestNameServer silent_{{.silent = true}};
  RunTime rt_;
  std::shared_ptr<relay::TestRelay> relay_;
};

TEST_F(SlowNetworkTest, TheDialTimeOutEndsALookupThatNeverGetsAnAnswer) {
  auto config = named_config(1s, rt::SystemClock::instance());
  const auto started = std::chrono::steady_clock::now();
  // The resolver's own retries would take over a minute.
  auto sender = rt_.run(acquire_sender(*config), 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sender.has_value());
  EXPECT_EQ(sender.error(), Error(ErrorKind::TimedOut, "connect timed out"));
  EXPECT_GT(silent_.queries(), 0u);
  std::cout << "dial with a 1 s time-out against a silent name server returned after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(SlowNetworkTest, ThePollRequestsLimitEndsADialInProgress) {
  // The dial's own limit is further away than the request's.
  auto config = named_config(60s, manual_clock_);
  auto result = testing::spawn(
      rt_.io(), poll_request(config, std::string(32, 'a'), 0, batch_of(Bytes(10, 1))));
  ASSERT_TRUE(testing::eventually([&] { return silent_.queries() > 0; }));
  expect_timed_out_at_30s(result, manual_clock_);
}

TEST_F(SlowNetworkTest, AnAttemptsDeadlineEndsATlsHandshakeInProgress) {
  relay::Faults faults;
  faults.stall_tls = true;
  auto options = testing::relay_options();
  options.faults = faults;
  start_relay(std::move(options));
  // The dial's own limit is further away than the deadline around the connect.
  StreamCarrier carrier(testing::test_tls(), 30s, manual_clock_);
  auto result = testing::spawn(
      rt_.io(), rt::with_timeout(manual_clock_, 12s, carrier.connect(relay_->url(), std::nullopt)));
  ASSERT_TRUE(testing::eventually([&] { return relay_->stats().stalled_bytes > 0; }));
  EXPECT_FALSE(testing::outcome_at_limit(result, manual_clock_, 12s).has_value());
}

TEST_F(SlowNetworkTest, APollRequestGivesUpOnAStalledHeadOrBodyAfter30Seconds) {
  struct Case {
    const char* name;
    relay::Faults faults;
  };
  relay::Faults heads;
  heads.stall_poll_heads = true;
  relay::Faults bodies;
  bodies.stall_poll_bodies = true;
  start_relay();
  for (const Case& c : {Case{"no head", heads}, Case{"a head, then no body", bodies}}) {
    SCOPED_TRACE(c.name);
    relay_->set_faults(c.faults);
    auto config =
        std::make_shared<CarrierConfig>(testing::carrier_config(relay_->url(), &manual_clock_));
    const auto seen = relay_->stats().poll_requests;
    auto result = testing::spawn(
        rt_.io(), poll_request(config, std::string(32, 'b'), 0, batch_of(Bytes(10, 1))));
    ASSERT_TRUE(testing::eventually([&] { return relay_->stats().poll_requests > seen; }));
    std::this_thread::sleep_for(300ms);  // the head, when there is one, arrives meanwhile
    expect_timed_out_at_30s(result, manual_clock_);
  }
}

TEST_F(SlowNetworkTest, ARelayThatSaysGoodbyeAndClosesEndsTheConnectionQuietly) {
  auto options = testing::relay_options();
  options.link_handler = [](relay::RelayLink link) -> asio::awaitable<void> {
    while (co_await link.from_client.receive()) {
    }
  };
  start_relay(std::move(options));
  log::Capture logs(log::Level::info);
  StreamCarrier carrier(testing::test_tls(), 6s);
  auto conn = rt_.run(carrier.connect(relay_->url(), std::nullopt));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  ASSERT_TRUE(testing::eventually([&] { return relay_->stats().open_connections == 1; }));
  relay_->go_away();
  auto ended = rt_.run([](CarrierConn& c) -> asio::awaitable<bool> {
    co_return !(co_await c.incoming.receive());
  }(*conn));
  EXPECT_TRUE(ended);
  ASSERT_TRUE(testing::eventually([&] { return relay_->stats().open_connections == 0; }));
  std::this_thread::sleep_for(200ms);  // the connection task has logged by now, if it does
  EXPECT_FALSE(logs.contains(log::Level::info, "carrier: h2 connection error"));
}

TEST_F(SlowNetworkTest, TheStreamCarrierEndsQuietlyWhenTheSessionStopsReading) {
  auto flood_ended = std::make_shared<std::atomic<bool>>(false);
  auto options = testing::relay_options();
  options.link_handler = [flood_ended](relay::RelayLink link) -> asio::awaitable<void> {
    co_await link.from_client.receive();
    while (co_await link.to_client.send(Bytes(1000, 0x42))) {
    }
    *flood_ended = true;
  };
  start_relay(std::move(options));
  log::Capture logs(log::Level::info);
  StreamCarrier carrier(testing::test_tls(), 6s);
  auto conn = rt_.run(carrier.connect(relay_->url(), std::nullopt));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  ASSERT_EQ(conn->outgoing.try_send(Bytes{1}), rt::SendStatus::Sent);
  ASSERT_TRUE(testing::eventually([&] { return conn->incoming.size() > 0; }));
  conn->incoming = rt::Receiver<Bytes>();
  // The response stream is given up, so the relay's sending ends too.
  ASSERT_TRUE(testing::eventually([&] { return flood_ended->load(); }));
  for (const auto& event : logs.events()) {
    EXPECT_NE(event.target, "zq_tunnel::carrier") << event.message;
  }
}

}  // namespace
}  // namespace zq::tunnel
