/*
 * Exercises the client's HTTP/2 connection over TLS against an in-process relay: sharing and
 * redialling, record bodies, flow control, keep-alive and the dial limit. A test builds a carrier
 * config from the relay's URL, gets a sender from acquire_sender and sends a request whose body is
 * fed through a channel, while the relay's link handler produces the response. The relay's
 * counters show what really arrived there. Tests about time put a manual clock into the config and
 * have to see the expected timer armed before they advance it, or the wait would start from the
 * later time.
 */
#include "tunnel/h2_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proto/record.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "tunnel/tests/relay_fixture.hpp"
#include "tunnel/tunnel_url.hpp"

namespace zq::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunTime;

// Sends every record straight back, without a handshake.
asio::awaitable<void> echo_link(relay::RelayLink link) {
  // Runs until the request body ends and receive() gives nothing. Returning ends the link and with
  // it the response body, which echo_exchange relies on for its last check.
  while (auto m = co_await link.from_client.receive()) {
    if (!co_await link.to_client.send(std::move(*m))) co_return;
  }
}

// Authority and path come from the same config that acquire_sender gets, so the request fits the
// connection it is sent on.
H2Request request_for(const CarrierConfig& config) {
  H2Request r;
  r.authority = config.request_authority();
  r.path = config.request_path();
  return r;
}

// Random content makes a repeated, swapped or shifted record visible in a comparison, where a
// constant fill could hide it. Size 0 gives an empty message.
Bytes random_message(std::size_t size) {
  Bytes b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rt::thread_rng().next());
  return b;
}

// Opens one stream request, sends `messages` as records and reads the echo until the body ends.
asio::awaitable<std::vector<Bytes>> echo_exchange(H2Sender sender, H2Request request,
                                                  std::vector<Bytes> messages) {
  // Room for eight messages: a longer list makes the writer wait until the connection has taken
  // some of them.
  auto [tx, rx] = rt::make_channel<Bytes>(8);
  H2Body body = RecordStreamBody{std::move(rx)};
  // The response is awaited before any record is written, so the relay has to answer on the
  // request's headers alone.
  auto response = co_await sender.send(request, std::move(body));
  EXPECT_TRUE(response.has_value());
  if (!response) co_return std::vector<Bytes>{};
  EXPECT_EQ(response->status, 200);
  const std::size_t expected = messages.size();
  // Sender and messages are taken by value, so the detached coroutine's frame owns them. When it
  // finishes, the sender is destroyed and the request body ends.
  auto writer = [](rt::Sender<Bytes> out, std::vector<Bytes> ms) -> asio::awaitable<void> {
    for (auto& m : ms) co_await out.send(std::move(m));
  };
  // Writing has to run beside the reading below. One after the other, the unread echo could fill
  // the windows and buffers until the writer could not go on either.
  asio::co_spawn(co_await asio::this_coro::executor, writer(std::move(tx), std::move(messages)),
                 asio::detached);
  std::vector<Bytes> got;
  proto::RecordBuffer buffer;
  // Body pieces do not follow record borders: one may hold several records or part of one. The
  // buffer joins them, and pop() gives whole records until just an incomplete rest is left.
  while (got.size() < expected) {
    auto piece = co_await response->body.next();
    // Two different endings stop the loop: no piece at all is an error, a piece without content is
    // the end of the body. Either leaves the result short, and the caller's comparison fails.
    if (!piece || !*piece) break;
    buffer.append(**piece);
    while (auto r = buffer.pop()) got.push_back(std::move(*r));
  }
  // The writer has dropped its sender: the relay's link ends and so does the response body.
  auto end = co_await response->body.next();
  // A clean end is a successful result that holds no bytes; an error would have no result.
  EXPECT_TRUE(end.has_value() && !end->has_value());
  co_return got;
}

// Waits until the only timer armed on `clock` is due `d` from now.
bool next_timer_in(rt::ManualClock& clock, rt::Duration d) {
  // Polls because the timer is armed on the run time's threads. The exact comparison works since
  // manual time stands still between advances, and the count of one rules out a leftover timer
  // from an earlier phase.
  return testing::eventually([&] {
    auto next = clock.next_deadline();
    return clock.pending_timers() == 1 && next && *next - clock.now() == d;
  });
}

// The relay echoes records without a session handshake, so these tests meet the HTTP/2 layer
// alone. Tests that need a different link handler start their own relay.
class H2ConnectionTest : public ::testing::Test {
 protected:
  void start_relay(relay::Faults faults = {}) {
    auto options = testing::relay_options();
    options.faults = faults;
    options.link_handler = echo_link;
    relay_ = *relay::TestRelay::start(rt_.executor(), std::move(options));
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }

  rt::ManualClock manual_clock_;  // declared first: destroyed after the run time's threads end
  RunTime rt_;
  std::shared_ptr<relay::TestRelay> relay_;
};

TEST_F(H2ConnectionTest, StreamedRecordsComeBackWholeAndInOrder) {
  start_relay();
  auto config = testing::carrier_config(relay_->url());
  auto sender = rt_.run(acquire_sender(config));
  ASSERT_TRUE(sender.has_value()) << sender.error().text();
  // Edge sizes of a record: 0 is a bare length prefix, 65535 is the most a two-byte length can
  // express, and 16384 plus its prefix is just over HTTP/2's default frame size.
  std::vector<Bytes> messages{Bytes{}, random_message(5), random_message(65535),
                              random_message(16384)};
  auto got = rt_.run(echo_exchange(*sender, request_for(config), messages));
  EXPECT_EQ(got, messages);
}

TEST_F(H2ConnectionTest, ManyConcurrentStreamsShareOneConnection) {
  start_relay();
  auto config = testing::carrier_config(relay_->url());
  auto sender = *rt_.run(acquire_sender(config));
  constexpr int STREAMS = 40;
  std::vector<std::vector<Bytes>> sent(STREAMS);
  std::vector<std::future<std::vector<Bytes>>> results;
  for (int i = 0; i < STREAMS; ++i) {
    for (int k = 0; k < 10; ++k) sent[i].push_back(random_message(rt::thread_rng().below(40000)));
    // echo_exchange takes its messages by value, so sent[i] stays unchanged for the comparison
    // with the echo.
    results.push_back(
        testing::spawn(rt_.io(), echo_exchange(sender, request_for(config), sent[i])));
  }
  for (int i = 0; i < STREAMS; ++i) {
    ASSERT_EQ(results[i].wait_for(60s), std::future_status::ready);
    EXPECT_EQ(results[i].get(), sent[i]) << "stream " << i;
  }
  // All 40 exchanges used copies of one sender, so they must have been streams of a single
  // connection.
  EXPECT_EQ(relay_->stats().connections, 1u);
}

// Whoever writes a streamed body learns that nothing will take it any more: its sends fail once
// the stream was reset or the connection dropped, instead of waiting for room for ever.
TEST_F(H2ConnectionTest, AStreamedBodysSendsFailOnceItsStreamHasEnded) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "stream reset" : "connection dropped");
    relay::Faults faults;
    faults.reset_streams = reset;
    start_relay(faults);
    auto config = testing::carrier_config(relay_->url());
    auto sender = *rt_.run(acquire_sender(config));
    const bool sent =
        rt_.run([](H2Sender s, H2Request r, relay::TestRelay& relay) -> asio::awaitable<bool> {
          auto [tx, rx] = rt::make_channel<Bytes>(8);
          H2Body body = RecordStreamBody{std::move(rx)};
          auto response = co_await s.send(r, std::move(body));
          // With a reset the request may fail before its response arrives. The body checks are
          // then skipped, but the send below must fail all the same.
          if (response) {
            relay.drop_connections();  // no-op once the stream was reset
            // Reading to the end makes sure that the client has noticed the stream's end before
            // the send is tried, and that end has to be an error.
            auto rest = co_await response->body.read_all();
            EXPECT_FALSE(rest.has_value());
          }
          // The channel is empty and has room for eight, so a success would mean that the message
          // was queued with nobody left to take it. False shows that the receiving end is gone.
          co_return co_await tx.send(Bytes(10, 1));
        }(sender, request_for(config), *relay_));
    EXPECT_FALSE(sent);
    // The next round puts a new relay into relay_, so this one is stopped first. TearDown calls
    // stop() once more on the last one.
    relay_->stop();
  }
}

TEST_F(H2ConnectionTest, ConcurrentAcquisitionsDialOnceAndRedialAfterTheConnectionEnds) {
  start_relay();
  auto config = testing::carrier_config(relay_->url());
  auto both = rt_.run(
      [](const CarrierConfig& c) -> asio::awaitable<std::pair<Result<H2Sender>, Result<H2Sender>>> {
        using namespace asio::experimental::awaitable_operators;
        // The && operator runs both acquisitions at the same time, so the second asks while the
        // first may still be dialling and has to share its connection.
        auto [a, b] = co_await (acquire_sender(c) && acquire_sender(c));
        co_return std::make_pair(std::move(a), std::move(b));
      }(config));
  ASSERT_TRUE(both.first.has_value());
  ASSERT_TRUE(both.second.has_value());
  EXPECT_EQ(relay_->stats().connections, 1u);

  // The client can hold its sender before the relay counts the connection as open, and a drop made
  // too early could miss it.
  ASSERT_TRUE(testing::eventually([&] { return relay_->stats().open_connections == 1; }));
  relay_->drop_connections();
  // The redial depends on the old connection being known as closed. Acquiring before the client
  // has noticed could hand out the dead one again.
  ASSERT_TRUE(testing::eventually([&] { return both.first->is_closed(); }));
  auto again = rt_.run(acquire_sender(config));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->is_closed());
  EXPECT_EQ(relay_->stats().connections, 2u);
}

TEST_F(H2ConnectionTest, ResponseWindowIsReturnedOnlyAsTheConsumerReads) {
  constexpr std::size_t TOTAL = 12 * 1024 * 1024;
  constexpr std::size_t PIECE = 16384;
  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  auto options = testing::relay_options();
  options.link_handler = [produced](relay::RelayLink link) -> asio::awaitable<void> {
    co_await link.from_client.receive();  // the client's first record starts the flood
    while (*produced < TOTAL) {
      if (!co_await link.to_client.send(Bytes(PIECE, 0x5a))) co_return;
      *produced += PIECE;
    }
  };
  relay_ = *relay::TestRelay::start(rt_.executor(), std::move(options));
  auto config = testing::carrier_config(relay_->url());
  auto sender = *rt_.run(acquire_sender(config));
  auto [tx, rx] = rt::make_channel<Bytes>(8);
  // Queued before the request is sent, this record is what the handler waits for before it starts
  // the flood.
  tx.try_send(Bytes{1});
  H2Body body = RecordStreamBody{std::move(rx)};
  auto response = rt_.run(sender.send(request_for(config), std::move(body)));
  ASSERT_TRUE(response.has_value());

  // Nothing read: the relay stops once the 1 MiB stream window and its own small buffers are full.
  std::this_thread::sleep_for(300ms);
  // 1048576 + 131072 + 131072 + 65536 = 1376256 bytes, far below the 12 MiB the handler would send
  // if nothing held it back.
  const std::size_t bound = 1048576 + 8 * PIECE + 2 * 65536 + 4 * PIECE;
  EXPECT_LE(produced->load(), bound);
  // The lower bound proves that the flood ran at all; a relay that had sent nothing would also
  // pass the upper one.
  EXPECT_GE(produced->load(), 512u * 1024);

  // Reading returns the credit and everything arrives.
  std::size_t received = rt_.run([](H2ResponseBody& body) -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    // Each record brings a two-byte length with it: 12582912 / 16384 = 768 records, so 1536 bytes
    // are added and 12584448 are expected.
    while (n < TOTAL + (TOTAL / PIECE) * 2) {
      auto piece = co_await body.next();
      if (!piece || !*piece) break;
      n += (*piece)->size();
    }
    co_return n;
  }(response->body));
  EXPECT_EQ(received, TOTAL + (TOTAL / PIECE) * 2);
}

TEST_F(H2ConnectionTest, WindowOfAbandonedBodiesComesBack) {
  // Each stream floods until it is given up; the DATA still in flight then is nobody's.
  constexpr std::size_t PIECE = 16384;
  auto options = testing::relay_options();
  options.link_handler = [](relay::RelayLink link) -> asio::awaitable<void> {
    co_await link.from_client.receive();
    for (std::size_t sent = 0; sent < 8 * 1048576; sent += PIECE) {
      // The send fails once the client has given the stream up, which ends the handler long before
      // its 8 MiB.
      if (!co_await link.to_client.send(Bytes(PIECE, 0x5a))) co_return;
    }
  };
  relay_ = *relay::TestRelay::start(rt_.executor(), std::move(options));
  auto config = testing::carrier_config(relay_->url());
  auto sender = *rt_.run(acquire_sender(config));
  // Reads `want` bytes of one stream's response, then drops the stream.
  auto read_some = [&](std::size_t want) {
    return rt_.run(
        [](H2Sender s, H2Request r, std::size_t want) -> asio::awaitable<std::size_t> {
          auto [tx, rx] = rt::make_channel<Bytes>(8);
          tx.try_send(Bytes{1});
          H2Body body = RecordStreamBody{std::move(rx)};
          auto response = co_await s.send(std::move(r), std::move(body));
          // Zero bytes fail the caller's size check, so a refused request shows up there.
          if (!response) co_return 0;
          std::size_t n = 0;
          while (n < want) {
            auto piece = co_await response->body.next();
            if (!piece || !*piece) break;
            n += (*piece)->size();
          }
          // Returning destroys the response and the sender with data still unread, which is how
          // the stream is abandoned.
          co_return n;
        }(sender, request_for(config), want),
        30s);
  };
  // Together the abandoned streams received far more than the 2 MiB connection window.
  for (int i = 0; i < 8; ++i) {
    // With a 1 MiB stream window, a stream can leave 1048576 - 65536 = 983040 bytes unread. If
    // that credit were lost, the 2 MiB connection window would be used up during the third stream
    // and later reads would stall.
    ASSERT_GE(read_some(64 * 1024), 64u * 1024) << "stream " << i;
    std::this_thread::sleep_for(50ms);  // the rest of its window arrives meanwhile
  }
  // 4 MiB is twice the connection window, so this read can finish only if credit still flows after
  // the eight abandoned streams.
  EXPECT_GE(read_some(4 * 1048576), 4u * 1048576);
}

TEST_F(H2ConnectionTest, IdleConnectionSendsKeepAlivePings) {
  start_relay();
  auto& clock = manual_clock_;  // outlives the run time's threads
  auto config = testing::carrier_config(relay_->url(), &clock);
  auto sender = *rt_.run(acquire_sender(config));
  ASSERT_TRUE(next_timer_in(clock, 25s));
  EXPECT_EQ(relay_->stats().pings, 0u);
  // Three rounds show that the timer is armed again after an answer. Waiting for the ping and then
  // for the new timer keeps the next advance from coming too early.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    clock.advance(25s);
    ASSERT_TRUE(testing::eventually([&] { return relay_->stats().pings == n; }));
    ASSERT_TRUE(next_timer_in(clock, 25s));  // acknowledged: the next one is 25 s away
  }
  EXPECT_FALSE(sender.is_closed());
}

TEST_F(H2ConnectionTest, UnansweredPingEndsTheConnectionAfterTheTimeout) {
  relay::Faults faults;
  faults.drop_ping_acks = true;
  start_relay(faults);
  log::Capture logs(log::Level::info);
  auto& clock = manual_clock_;  // outlives the run time's threads
  auto config = testing::carrier_config(relay_->url(), &clock);
  auto sender = *rt_.run(acquire_sender(config));
  ASSERT_TRUE(next_timer_in(clock, 25s));
  clock.advance(25s);
  ASSERT_TRUE(testing::eventually([&] { return relay_->stats().pings == 1; }));
  // With the ping out, the one armed timer is the 20 s wait for its answer, no longer the 25 s
  // interval.
  ASSERT_TRUE(next_timer_in(clock, 20s));
  clock.advance(19s);
  // That nothing happens cannot be waited for, so a short real pause gives the threads time to
  // close the connection too early. 19 s have passed by then, and the next second completes the
  // 20.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sender.is_closed());
  clock.advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return sender.is_closed(); }));
  // The log line is polled for as well, since the sender may be seen as closed a moment before the
  // line is written.
  ASSERT_TRUE(testing::eventually([&] {
    return logs.contains(log::Level::info, "carrier: h2 connection error: keep-alive timed out",
                         "zq_tunnel::carrier");
  }));
}

TEST_F(H2ConnectionTest, TlsHandshakeThatNeverAnswersTimesOutAfterTheDialTimeout) {
  relay::Faults faults;
  faults.stall_tls = true;
  start_relay(faults);
  auto& clock = manual_clock_;  // outlives the run time's threads
  auto config = testing::carrier_config(relay_->url(), &clock);
  // Started in the background, because the test thread has to move the clock while the acquisition
  // hangs in the handshake.
  auto result = testing::spawn(rt_.io(), acquire_sender(config));
  // Once the relay has the TLS hello, the connect's limit is gone and the handshake's runs alone.
  ASSERT_TRUE(testing::eventually([&] { return relay_->stats().stalled_bytes > 0; }));
  ASSERT_TRUE(next_timer_in(clock, 6s));
  auto sender = testing::outcome_at_limit(result, clock, 6s);
  ASSERT_FALSE(sender.has_value());
  // The kind tells a dial that ran out of time from one that failed for another reason.
  EXPECT_EQ(sender.error().kind(), ErrorKind::TimedOut);
}

}  // namespace
}  // namespace zq::tunnel
