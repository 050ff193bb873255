/*
 * Exercises the pump that copies between one application stream and one multiplexed tunnel stream,
 * with a handler playing the relay at the far end. The central rule is that a Fin ends one
 * direction in good order, while a stream that closes without one is an error and must not look
 * like the end of the data. Most tests use PumpRun with a fake application stream; the last one
 * puts a real network stack in its place.
 */
#include "core/tunnel_pump.hpp"

#include <gtest/gtest.h>

#include "core/tests/engine_harness.hpp"
#include "proto/addr.hpp"
#include "rivlet/memory_device.hpp"
#include "rivlet/stack.hpp"
#include "rivlet/tests/support/peer.hpp"
#include "tunnel/counters.hpp"
#include "tunnel/mux_constants.hpp"

namespace zq::core {
namespace {

using namespace testing;
using tunnel::MuxStream;
using tunnel::StreamRead;

proto::Target target() {
  return {proto::TargetKind::Tcp, {proto::TargetAddr::Ipv4{{192, 0, 2, 1}}}, 443};
}

// Opens a stream through a session pair and starts the pump on it. The constructor runs the
// context until the stream is open, because mux must hold a stream before the pump can be given
// it; from then on the pump moves only while a test runs the context.
struct PumpRun {
  asio::io_context ctx;
  SessionPair pair;
  FakeTcpStream app{socket_address("10.66.0.2", 40000), socket_address("192.0.2.1", 443)};
  FlowCounters counters;
  std::optional<MuxStream> mux;
  Pending<Status> result;

  explicit PumpRun(tunnel::MuxPeer::StreamHandler handler) {
    pair = make_session_pair(ctx.get_executor(), rt::SystemClock::instance(), std::move(handler));
    auto opened = spawn(ctx.get_executor(), tunnel::open_stream(pair.client.session(), target()));
    // EXPECT and not ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(run_until(ctx, [&] { return opened.ready(); }));
    mux.emplace(std::move(**opened));
    result = spawn(ctx.get_executor(), run_tunnel_pump(app, *mux, counters));
  }
};

TEST(TunnelPump, CarriesBytesBothWaysAndEndsAfterBothFins) {
  // More than a stream window each way: credit must go back for the echo to finish.
  const Bytes payload = pseudo_random(3 * tunnel::STREAM_WINDOW + 12345, 7);
  PumpRun run(tunnel::echo_stream);
  run.app.send(payload);
  ASSERT_TRUE(
      run_until(run.ctx, [&] { return run.app.state()->received.size() == payload.size(); }));
  // All bytes are back, but neither side has ended, so the pump must go on.
  EXPECT_FALSE(run.result.ready());
  EXPECT_FALSE(run.app.state()->shut);

  run.app.end();  // the upload half sends Fin; the echo answers with its own
  ASSERT_TRUE(run_until(run.ctx, [&] { return run.result.ready(); }));
  EXPECT_TRUE(*run.result) << run.result->error().text();
  EXPECT_EQ(run.app.state()->received, payload);
  EXPECT_TRUE(run.app.state()->shut);
  EXPECT_EQ(run.counters.sent.load(), payload.size());
  EXPECT_EQ(run.counters.received.load(), payload.size());
  // Every byte that was queued on receipt has been accounted for as taken.
  EXPECT_EQ(tunnel::RX_QUEUED.load(), 0);
}

TEST(TunnelPump, PeerFinShutsTheApplicationSideWhileItStillSends) {
  auto got = std::make_shared<Bytes>();
  // The captured pointer lives in the closure and not in the coroutine frame, so the handler
  // object has to outlive the streams it serves.
  auto handler = [got](MuxStream stream, proto::Target) -> asio::awaitable<void> {
    auto hello = text_bytes("hello");
    (void)co_await tunnel::stream_write_all(stream.send, hello);
    // The Fin is queued by hand so that only the sending direction ends. Returning from the
    // handler here would release both halves and close the stream.
    proto::Frame fin{proto::FrameKind::Fin, stream.send.id(), {}};
    (void)co_await tunnel::queue_data_frame(stream.send, std::move(fin));
    for (;;) {
      StreamRead read = co_await tunnel::stream_recv(stream.recv);
      if (read.kind != StreamRead::Kind::Chunk) break;
      got->insert(got->end(), read.data.begin(), read.data.end());
      (void)co_await tunnel::return_credit(stream.recv, read.data.size());
    }
  };
  PumpRun run(handler);
  ASSERT_TRUE(run_until(run.ctx, [&] { return run.app.state()->shut; }));
  EXPECT_EQ(run.app.state()->received, text_bytes("hello"));
  EXPECT_FALSE(run.result.ready());

  run.app.send(text_view("still talking"));
  // "still talking" is 13 bytes, sent after the download direction had already ended.
  ASSERT_TRUE(run_until(run.ctx, [&] { return got->size() == 13; }));
  EXPECT_FALSE(run.result.ready());
  run.app.end();
  ASSERT_TRUE(run_until(run.ctx, [&] { return run.result.ready(); }));
  EXPECT_TRUE(*run.result);
  EXPECT_EQ(*got, text_bytes("still talking"));
}

TEST(TunnelPump, PeerCloseMidDownloadIsAReset) {
  auto handler = [](MuxStream stream, proto::Target) -> asio::awaitable<void> {
    auto part = text_bytes("partial");
    (void)co_await tunnel::stream_write_all(stream.send, part);
    co_return;  // releasing both halves sends Close
  };
  PumpRun run(handler);
  ASSERT_TRUE(run_until(run.ctx, [&] { return run.result.ready(); }));
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().kind(), ErrorKind::ConnectionReset);
  EXPECT_EQ(run.app.state()->received, text_bytes("partial"));
  // The part that arrived is delivered, but the application's side is not shut in good order, so
  // it cannot take "partial" for the whole.
  EXPECT_FALSE(run.app.state()->shut);
}

TEST(TunnelPump, ApplicationReadErrorEndsThePump) {
  PumpRun run(tunnel::echo_stream);
  run.app.fail_reads(Error(ErrorKind::TimedOut, "timed out"));
  ASSERT_TRUE(run_until(run.ctx, [&] { return run.result.ready(); }));
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().text(), "timed out");
}

// The adapter's input ends while the application is still uploading: the relay must see the
// stream closed, not ended with a Fin that would pass the cut upload on as whole.
TEST(TunnelPump, TheStacksEndClosesTheStreamInsteadOfEndingIt) {
  auto seen = std::make_shared<std::string>();  // what reached the relay's side, then how it ended
  auto handler = [seen](MuxStream stream, proto::Target) -> asio::awaitable<void> {
    for (;;) {
      StreamRead read = co_await tunnel::stream_recv(stream.recv);
      if (read.kind != StreamRead::Kind::Chunk) {
        *seen += read.kind == StreamRead::Kind::End ? "|fin" : "|close";
        co_return;
      }
      seen->append(read.data.begin(), read.data.end());
      (void)co_await tunnel::return_credit(stream.recv, read.data.size());
    }
  };
  asio::io_context ctx;
  SessionPair pair = make_session_pair(ctx.get_executor(), rt::SystemClock::instance(), handler);
  auto opened = spawn(ctx.get_executor(), tunnel::open_stream(pair.client.session(), target()));
  ASSERT_TRUE(run_until(ctx, [&] { return opened.ready(); }));
  std::optional<MuxStream> mux(std::move(**opened));

  auto device = std::make_shared<rivlet::MemoryDevice>();
  // A real stack stands in for the fake stream, because the event under test is the end of the
  // adapter's input and it has to reach the pump through the stack.
  rivlet::NetStack stack(ctx.get_executor(), rivlet::NetStackConfig{}, device);
  rivlet::test::TcpPeer app(socket_address("10.66.0.2", 40000), socket_address("192.0.2.1", 443));
  device->inject(app.syn());
  auto accepted = spawn(ctx.get_executor(), stack.accept());
  ASSERT_TRUE(run_until(ctx, [&] { return accepted.ready(); }));
  ASSERT_TRUE(*accepted);
  auto flow = wrap_stack_stream(std::get<rivlet::StackTcpStream>(std::move(**accepted)));
  // Completes the handshake: the peer takes in the stack's SYN-ACK, so the segments it builds next
  // acknowledge the right sequence number. The bare ACK comes first, then the data.
  auto written = rivlet::test::parse_all(device->take_written());
  app.take(written);
  device->inject(app.segment(rivlet::test::fl::ACK));
  device->inject(app.segment(rivlet::test::fl::ACK, "partial upload"));

  FlowCounters counters;
  auto result = spawn(ctx.get_executor(), run_tunnel_pump(*flow, *mux, counters));
  // Waits until the upload has reached the relay, so that the stream is cut in the middle of a
  // transfer.
  ASSERT_TRUE(run_until(ctx, [&] { return *seen == "partial upload"; }));
  device->close_input();
  ASSERT_TRUE(run_until(ctx, [&] { return result.ready(); }));
  EXPECT_FALSE(*result);
  // The pump only borrowed the stream. It is closed when its owner releases it, so the relay's
  // side sees the end only after this line.
  mux.reset();  // the flow lets its stream go
  ASSERT_TRUE(run_until(ctx, [&] { return seen->find('|') != std::string::npos; }));
  EXPECT_EQ(*seen, "partial upload|close");
}

}  // namespace
}  // namespace zq::core
