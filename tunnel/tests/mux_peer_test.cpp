// A client session against the in-process relay peer, on multi-thread run times and the system
// clock: many streams at once, data checked both ways, and release from threads without a run time.

#include "tunnel/mux_peer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/random.hpp"
#include "tunnel/memory_carrier.hpp"
#include "tunnel/mux_constants.hpp"
#include "tunnel/tests/mux_harness.hpp"

namespace zq::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// An io_context run by n threads until stop().
class RunTime {
 public:
  // The guard keeps run() from returning while the context has nothing to do. The threads start in
  // the constructor body, when all members exist.
  explicit RunTime(int threads) : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~RunTime() { stop(); }
  // ctx_.stop() makes run() return even with coroutines still suspended; those stay in the context
  // until it is destroyed. Clearing the threads lets the destructor call this again after an
  // explicit stop(), since joining a thread twice would throw. It must not be called from one of
  // the context's own threads, which would then join itself.
  void stop() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Takes the running hash, so data can be hashed piece by piece: the result depends on the bytes
// and not on where they were cut. Sender and reader see different cuts and can still be compared.
std::uint64_t fnv1a(std::uint64_t h, ByteView bytes) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}
constexpr std::uint64_t FNV_START = 0xcbf29ce484222325ULL;

Bytes pseudo_random(std::size_t n, std::uint64_t seed) {
  rt::FastRng rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng.next());
  return out;
}

proto::Target tcp_target(std::uint16_t port) {
  return {proto::TargetKind::Tcp, {proto::TargetAddr::Ipv4{{127, 0, 0, 1}}}, port};
}

// Tests that leave the release to scope exit declare their run times before the Pair, so the
// client and the peer go while their contexts still exist.
struct Pair {
  std::optional<MuxPeer> peer;
  SessionHandle client;
};

Pair connect(RunTime& client_rt, RunTime& relay_rt, MuxPeer::StreamHandler handler = echo_stream) {
  auto keys = make_transport_pair();
  auto [client_end, relay_end] = make_memory_carrier_pair();
  Pair p;
  p.peer.emplace(relay_rt.executor(), rt::SystemClock::instance(), std::move(keys.relay),
                 std::move(relay_end), std::move(handler));
  p.client = start_session(client_rt.executor(), rt::SystemClock::instance(),
                           std::move(keys.client), std::move(client_end));
  return p;
}

struct StreamResult {
  std::size_t sent = 0, received = 0;
  std::uint64_t sent_hash = FNV_START, received_hash = FNV_START;
  bool ended = false;
  std::string error;
};

// Writes `payload` in uneven pieces while reading the echo, then ends with Fin and waits for the
// echo's Fin.
asio::awaitable<StreamResult> echo_round(std::shared_ptr<Session> session, Bytes payload,
                                         std::uint16_t port) {
  StreamResult result;
  auto opened = co_await open_stream(session, tcp_target(port));
  if (!opened) {
    result.error = opened.error().text();
    co_return result;
  }
  MuxStream stream = std::move(*opened);
  // Reading and writing must overlap: a payload larger than the window can only finish if echoed
  // data is consumed and its credit returned meanwhile.
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      StreamRead read = co_await stream_recv(stream.recv);
      if (read.kind == StreamRead::Kind::End) {
        result.ended = true;
        break;
      }
      // `ended` stays false here, so a stream that closes without the echo's Fin fails the test
      // even if all bytes arrived.
      if (read.kind == StreamRead::Kind::Closed) break;
      result.received += read.data.size();
      result.received_hash = fnv1a(result.received_hash, read.data);
      if (!co_await return_credit(stream.recv, read.data.size())) break;
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    std::size_t offset = 0, step = 1000;
    while (offset < payload.size()) {
      const std::size_t n = std::min(step, payload.size() - offset);
      ByteView piece(payload.data() + offset, n);
      if (Status s = co_await stream_write_all(stream.send, piece); !s) {
        result.error = s.error().text();
        co_return;
      }
      result.sent += n;
      result.sent_hash = fnv1a(result.sent_hash, piece);
      offset += n;
      // Steps run 1000, 3001, 9004, 27013, 11040 and so on: 27013 * 3 is 81039, which wraps to
      // 11039 before the 1 is added. The added 1 also keeps the step from ever being zero, which
      // would loop forever.
      step = step * 3 % 70000 + 1;
    }
    // Queued after the last piece, so the peer sees the end only behind all the data. The reader
    // then runs on until the echo's own Fin.
    proto::Frame fin{proto::FrameKind::Fin, stream.send.id(), {}};
    if (Status s = co_await queue_data_frame(stream.send, std::move(fin)); !s)
      result.error = s.error().text();
  };
  using namespace asio::experimental::awaitable_operators;
  // Waits for both sides. A writer that fails returns normally rather than throwing, so the reader
  // is not cancelled and runs until its stream ends or closes.
  co_await (reader() && writer());
  co_return result;
}

TEST(MuxPeer, ManyConcurrentStreamsEchoIntact) {
  RunTime client_rt(2), relay_rt(2);
  Pair pair = connect(client_rt, relay_rt);
  constexpr int STREAMS = 24;
  std::vector<std::future<StreamResult>> results;
  // Streams 0, 4, 8 up to 20 send 1,500,000 bytes each. The others send 1 + i * 23,017, so stream
  // 1 sends 23,018 and stream 23 sends 529,392.
  for (int i = 0; i < STREAMS; ++i) {
    // Sizes from a few bytes to well past the window and the bulk threshold.
    const std::size_t size = i % 4 == 0 ? 1'500'000 : static_cast<std::size_t>(1 + i * 23'017);
    // Seeding with i gives each stream its own payload, so bytes delivered to the wrong stream
    // would change a hash.
    results.push_back(asio::co_spawn(
        client_rt.executor(),
        echo_round(pair.client.session(), pseudo_random(size, i), static_cast<std::uint16_t>(i)),
        asio::use_future));
  }
  for (int i = 0; i < STREAMS; ++i) {
    // The bounded wait reports a stalled stream by its number instead of blocking in get().
    ASSERT_EQ(results[i].wait_for(120s), std::future_status::ready) << "stream " << i;
    StreamResult r = results[i].get();
    EXPECT_EQ(r.error, "") << i;
    EXPECT_TRUE(r.ended) << i;
    // Equal counts prove little alone: a stream that never opened has 0 on both sides, which the
    // checks on `error` and `ended` catch.
    EXPECT_EQ(r.received, r.sent) << i;
    EXPECT_EQ(r.received_hash, r.sent_hash) << i;
  }
  EXPECT_EQ(pair.peer->accepted(), static_cast<std::size_t>(STREAMS));
  EXPECT_FALSE(pair.client->is_closed());
  // Every stream was released on both sides.
  EXPECT_EQ(pair.client->stream_count(), 0u);
}

TEST(MuxPeer, DatagramsEchoOnAUdpStream) {
  RunTime client_rt(2), relay_rt(2);
  Pair pair = connect(client_rt, relay_rt);
  auto round = [](std::shared_ptr<Session> session) -> asio::awaitable<std::vector<Bytes>> {
    proto::Target target{proto::TargetKind::Udp, {proto::TargetAddr::Ipv4{{127, 0, 0, 53}}}, 53};
    auto opened = co_await open_stream(session, target);
    std::vector<Bytes> got;
    if (!opened) co_return got;
    // All ten are sent before the first read. Number i is 100 + i bytes of value i, so the final
    // comparison checks order, length and content together.
    for (std::uint8_t i = 0; i < 10; ++i) send_datagram(opened->send, Bytes(100 + i, i));
    while (got.size() < 10) {
      auto d = co_await recv_datagram(opened->recv);
      if (!d) break;
      got.push_back(std::move(*d));
    }
    co_return got;
  };
  auto future =
      asio::co_spawn(client_rt.executor(), round(pair.client.session()), asio::use_future);
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  auto got = future.get();
  ASSERT_EQ(got.size(), 10u);
  for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], Bytes(100 + i, i));
}

// Opens streams that stay busy: the relay never returns credit, so writers wait on their windows.
std::vector<MuxStream> open_busy_streams(RunTime& rt, const SessionHandle& client, int n) {
  // Only opens that succeed are collected, so the caller has to check the size.
  auto open_all = [](std::shared_ptr<Session> session,
                     int n) -> asio::awaitable<std::vector<MuxStream>> {
    std::vector<MuxStream> out;
    for (int i = 0; i < n; ++i) {
      auto s = co_await open_stream(session, tcp_target(static_cast<std::uint16_t>(i)));
      if (s) out.push_back(std::move(*s));
    }
    co_return out;
  };
  auto streams =
      asio::co_spawn(rt.executor(), open_all(client.session(), n), asio::use_future).get();
  for (MuxStream& s : streams) {
    // A write bigger than the window, left waiting when the run time stops.
    auto payload = std::make_shared<Bytes>(STREAM_WINDOW + 100000, 1);
    // The lambda is a temporary, so its coroutine gets what it needs as arguments, which live in
    // the coroutine frame; captures would dangle after this statement. The pointer into `streams`
    // survives the return, because moving a vector leaves its elements where they are.
    asio::co_spawn(
        rt.executor(),
        [](MuxSendHalf* half, std::shared_ptr<Bytes> payload) -> asio::awaitable<void> {
          co_await stream_write_all(*half, *payload);
        }(&s.send, payload),
        asio::detached);
  }
  return streams;
}

MuxPeer::StreamHandler hold_streams() {
  return [](MuxStream stream, proto::Target) -> asio::awaitable<void> {
    // Reads without returning credit, until the stream ends.
    while ((co_await stream_recv(stream.recv)).kind == StreamRead::Kind::Chunk) {
    }
  };
}

TEST(MuxPeer, ReleaseFromAnotherThreadAfterTheRunTimeStopped) {
  auto client_rt = std::make_unique<RunTime>(2);
  auto relay_rt = std::make_unique<RunTime>(2);
  Pair pair = connect(*client_rt, *relay_rt, hold_streams());
  std::vector<MuxStream> streams = open_busy_streams(*client_rt, pair.client, 8);
  ASSERT_EQ(streams.size(), 8u);
  // Only gives the writers a chance to get going; the checks below hold whether or not they are
  // already waiting.
  std::this_thread::yield();
  client_rt->stop();
  relay_rt->stop();
  // This extra reference keeps the session alive after the handle is reset, so its close reason
  // can still be read.
  std::shared_ptr<Session> session = pair.client.session();

  // The release happens on a plain thread that never ran either context, with no thread left to
  // run anything posted to them. The contexts themselves still exist until the resets below.
  std::thread([&] {
    streams.clear();
    pair.client.reset();
    pair.peer.reset();
  }).join();
  EXPECT_EQ(session->close_reason(), "dropped locally");
  client_rt.reset();
  relay_rt.reset();
}

TEST(MuxPeer, ReleaseAfterTheRunTimeIsGone) {
  auto client_rt = std::make_unique<RunTime>(2);
  auto relay_rt = std::make_unique<RunTime>(2);
  Pair pair = connect(*client_rt, *relay_rt, hold_streams());
  std::vector<MuxStream> streams = open_busy_streams(*client_rt, pair.client, 8);
  // Unlike the test above, this destroys the contexts before the release, and with them the
  // suspended coroutines. `streams` must still be alive at this point, because the writers' frames
  // point into it.
  client_rt.reset();
  relay_rt.reset();

  std::shared_ptr<Session> session = pair.client.session();
  std::thread([&] {
    streams.clear();
    pair.client.reset();
    pair.peer.reset();
  }).join();
  EXPECT_TRUE(session->is_closed());
}

}  // namespace
}  // namespace zq::tunnel
