// The session against a relay end driven by hand, on a single-threaded context and a manual clock.

#include "tunnel/session.hpp"

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "tunnel/counters.hpp"
#include "tunnel/memory_carrier.hpp"
#include "tunnel/mux_constants.hpp"
#include "tunnel/mux_stream.hpp"
#include "tunnel/tests/mux_harness.hpp"

namespace zq::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const Bytes ONE = {1};
const proto::Target TARGET{proto::TargetKind::Tcp, {proto::TargetAddr::Ipv4{{10, 0, 0, 1}}}, 443};

class SessionTest : public ::testing::Test {
 protected:
  void start(SessionOptions options = {}, std::size_t prefill_outgoing = 0) {
    auto pair = make_transport_pair();
    auto [client_end, relay_end] = make_memory_carrier_pair();
    // Messages already waiting in the carrier keep the writer from sending until the peer reads.
    for (std::size_t i = 0; i < prefill_outgoing; ++i) (void)client_end.outgoing.try_send(Bytes{});
    peer.emplace(std::move(pair.relay), std::move(relay_end));
    handle = start_session(ctx.get_executor(), clock, std::move(pair.client), std::move(client_end),
                           options);
    run();
  }
  void run() { rt::run_until_idle(ctx); }
  void advance(rt::Duration d) { rt::advance_and_run(ctx, clock, d); }

  MuxStream open() {
    auto opened = spawn(ctx, open_stream(handle.session(), TARGET));
    run();
    EXPECT_TRUE(opened.ready() && opened->has_value());
    return std::move(**opened);
  }
  // Takes what the client sent and throws away all but the frames of `kind`.
  std::vector<Frame> sent(FrameKind kind) { return peer->take_frames(kind); }
  // Reads the carrier until the client stops sending, and adds up the Data bytes.
  std::size_t drain_data() {
    std::size_t total = 0;
    for (;;) {
      run();
      auto frames = peer->take_frames(FrameKind::Data);
      if (frames.empty()) return total;
      for (const Frame& f : frames) total += f.payload.size();
    }
  }

  // This side dropped stream `id`: one Close went to the peer and the stream left the table.
  void expect_one_close(std::uint32_t id) {
    auto closes = sent(FrameKind::Close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].stream, id);
    EXPECT_EQ(handle->stream_count(), 0u);
  }
  // Writes on a stream the session dropped fail with a reset; releasing it sends no other Close.
  void expect_reset_and_silent_release(MuxStream& s) {
    auto wrote = spawn(ctx, stream_write_all(s.send, ONE));
    run();
    ASSERT_TRUE(wrote.ready());
    EXPECT_EQ(wrote->error().kind(), ErrorKind::ConnectionReset);
    s = {};
    run();
    EXPECT_TRUE(sent(FrameKind::Close).empty());
  }

  rt::ManualClock clock;
  asio::io_context ctx;
  std::optional<RawPeer> peer;
  SessionHandle handle;
};

TEST_F(SessionTest, StreamIdsOpenFramesAndDataChunks) {
  start();
  MuxStream a = open();
  MuxStream b = open();
  EXPECT_EQ(a.send.id(), 1u);
  EXPECT_EQ(b.send.id(), 2u);
  auto opens = sent(FrameKind::Open);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].stream, 1u);
  EXPECT_EQ(opens[0].payload, proto::encode_target(TARGET));

  const Bytes payload(40000, 0x5a);
  auto wrote = spawn(ctx, stream_write_all(a.send, payload));
  run();
  ASSERT_TRUE(wrote.ready() && *wrote);
  std::vector<std::size_t> sizes;
  for (const Frame& f : sent(FrameKind::Data)) sizes.push_back(f.payload.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(a.send.window(), STREAM_WINDOW - 40000);

  // Ids are not reused once a stream is gone.
  a = {};
  b = {};
  EXPECT_EQ(open().send.id(), 3u);
}

TEST_F(SessionTest, ReleaseSendsOneCloseUnlessThePeerClosedFirst) {
  start();
  {
    MuxStream s = open();
    MuxSendHalf send = std::move(s.send);
    // One half alone keeps the stream.
    s.recv = {};
    run();
    EXPECT_TRUE(sent(FrameKind::Close).empty());
  }
  run();
  auto closes = sent(FrameKind::Close);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].stream, 1u);

  MuxStream s = open();
  peer->send_frames({{FrameKind::Close, 2, {}}});
  run();
  EXPECT_EQ(handle->stream_count(), 0u);
  s = {};
  run();
  EXPECT_TRUE(sent(FrameKind::Close).empty());
}

TEST_F(SessionTest, DataForAStreamNobodyReadsResetsItWithOneClose) {
  start();
  MuxStream s = open();
  s.recv = {};
  peer->send_frames({{FrameKind::Data, 1, Bytes(100, 7)}});
  run();
  expect_one_close(1);
  expect_reset_and_silent_release(s);
}

TEST_F(SessionTest, WindowExhaustionWaitsForCredit) {
  start();
  MuxStream s = open();
  const Bytes payload(600000, 1);
  auto wrote = spawn(ctx, stream_write_all(s.send, payload));
  EXPECT_EQ(drain_data(), STREAM_WINDOW);
  EXPECT_FALSE(wrote.ready());

  // A Window of any other length than 4 changes nothing.
  peer->send_frames({{FrameKind::Window, 1, {0, 0, 0x40}}});
  EXPECT_EQ(drain_data(), 0u);
  EXPECT_FALSE(wrote.ready());

  peer->send_frames({{FrameKind::Window, 1, {0x00, 0x00, 0x40, 0x00}}});  // 16384
  EXPECT_EQ(drain_data(), 16384u);
  EXPECT_FALSE(wrote.ready());

  peer->send_frames({{FrameKind::Window, 1, be32(65536)}});
  EXPECT_EQ(drain_data(), 600000u - STREAM_WINDOW - 16384);
  ASSERT_TRUE(wrote.ready() && *wrote);
  EXPECT_EQ(s.send.window(), STREAM_WINDOW + 16384 + 65536 - 600000);
}

TEST_F(SessionTest, PeerOverrunningTheWindowLosesTheStream) {
  start();
  reset_counters_for_tests();
  MuxStream s = open();
  // 514288 bytes leave 10000 of credit; the next 16384-byte frame overruns it.
  std::size_t sent_bytes = 0;
  while (sent_bytes < STREAM_WINDOW - 10000) {
    const std::size_t n = std::min<std::size_t>(16384, STREAM_WINDOW - 10000 - sent_bytes);
    peer->send_frames({{FrameKind::Data, 1, Bytes(n, 7)}});
    sent_bytes += n;
    run();
  }
  EXPECT_EQ(s.recv.credit_left(), 10000u);
  peer->send_frames({{FrameKind::Data, 1, Bytes(16384, 9)}});
  run();

  expect_one_close(1);
  // The refused payload took no credit and credit did not wrap.
  EXPECT_EQ(s.recv.credit_left(), 10000u);

  // Reads give what was queued before the overrun, then closed; then writes fail with a reset.
  std::size_t read_bytes = 0;
  for (;;) {
    auto r = spawn(ctx, stream_recv(s.recv));
    run();
    ASSERT_TRUE(r.ready());
    if (r->kind != StreamRead::Kind::Chunk) {
      EXPECT_EQ(r->kind, StreamRead::Kind::Closed);
      break;
    }
    EXPECT_EQ(r->data.front(), 7);
    read_bytes += r->data.size();
  }
  EXPECT_EQ(read_bytes, sent_bytes);
  EXPECT_EQ(RX_QUEUED.load(), 0);
  expect_reset_and_silent_release(s);
}

TEST_F(SessionTest, CreditGoesBackInBatches) {
  start();
  MuxStream s = open();
  auto recv_and_return = [&]() {
    auto r = spawn(ctx, stream_recv(s.recv));
    run();
    EXPECT_TRUE(r.ready() && r->kind == StreamRead::Kind::Chunk);
    auto back = spawn(ctx, return_credit(s.recv, r->data.size()));
    run();
    EXPECT_TRUE(back.ready() && *back);
  };

  // 16384-byte chunks with more still queued: one Window of 65536 after the fourth.
  for (int i = 0; i < 6; ++i) peer->send_frames({{FrameKind::Data, 1, Bytes(16384, 1)}});
  run();
  std::vector<Frame> windows;
  for (int i = 0; i < 5; ++i) {
    recv_and_return();
    auto w = sent(FrameKind::Window);
    if (i < 3) {
      EXPECT_TRUE(w.empty()) << i;
    }
    windows.insert(windows.end(), w.begin(), w.end());
  }
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].payload, be32(65536));
  // The sixth chunk drains the queue: its pending credit (two chunks) goes back with it.
  recv_and_return();
  windows = sent(FrameKind::Window);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].payload, be32(32768));
  EXPECT_EQ(s.recv.credit_left(), STREAM_WINDOW);

  // Three small chunks that arrived together come back as one Window once the last is written.
  peer->send_frames({{FrameKind::Data, 1, Bytes(1000, 1)},
                     {FrameKind::Data, 1, Bytes(1000, 1)},
                     {FrameKind::Data, 1, Bytes(1000, 1)}});
  run();
  recv_and_return();
  recv_and_return();
  EXPECT_TRUE(sent(FrameKind::Window).empty());
  recv_and_return();
  windows = sent(FrameKind::Window);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].payload, be32(3000));
}

TEST_F(SessionTest, FinCloseAndEmptyDataOnTheReceiveSide) {
  start();
  MuxStream s = open();
  // An empty Data frame is no end of stream and costs no credit; Fin comes after the data.
  peer->send_frames(
      {{FrameKind::Data, 1, {}}, {FrameKind::Data, 1, {'h', 'i'}}, {FrameKind::Fin, 1, {}}});
  run();
  auto first = spawn(ctx, stream_recv(s.recv));
  run();
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(first->kind, StreamRead::Kind::Chunk);
  EXPECT_EQ(first->data, (Bytes{'h', 'i'}));
  EXPECT_EQ(s.recv.credit_left(), STREAM_WINDOW - 2);
  auto end = spawn(ctx, stream_recv(s.recv));
  run();
  EXPECT_EQ(end->kind, StreamRead::Kind::End);

  // The stream stays registered after Fin and can still send.
  EXPECT_EQ(handle->stream_count(), 1u);
  const Bytes ok = {'o', 'k'};
  auto wrote = spawn(ctx, stream_write_all(s.send, ok));
  run();
  EXPECT_TRUE(wrote.ready() && *wrote);
  EXPECT_EQ(sent(FrameKind::Data).size(), 1u);

  // A Close from the peer: a later write fails with a reset, a read reports closed.
  peer->send_frames({{FrameKind::Close, 1, {}}});
  run();
  auto closed = spawn(ctx, stream_recv(s.recv));
  const Bytes x = {'x'};
  auto refused = spawn(ctx, stream_write_all(s.send, x));
  run();
  EXPECT_EQ(closed->kind, StreamRead::Kind::Closed);
  EXPECT_EQ(refused->error().kind(), ErrorKind::ConnectionReset);
}

TEST_F(SessionTest, RepeatedFinsQueueOneEndOfData) {
  start();
  MuxStream s = open();
  // A peer that repeats its Fin, within a record and across records.
  for (int record = 0; record < 2; ++record) {
    std::vector<Frame> fins(2000, Frame{FrameKind::Fin, 1, {}});
    peer->send_frames(fins);
  }
  peer->send_frames({{FrameKind::Data, 1, {'x'}}});
  run();
  auto end = spawn(ctx, stream_recv(s.recv));
  run();
  ASSERT_TRUE(end.ready());
  EXPECT_EQ(end->kind, StreamRead::Kind::End);
  // The stream ended once: what follows is the peer's later data, not another end.
  auto next = spawn(ctx, stream_recv(s.recv));
  run();
  ASSERT_TRUE(next.ready());
  EXPECT_EQ(next->kind, StreamRead::Kind::Chunk);
  auto more = spawn(ctx, stream_recv(s.recv));
  run();
  EXPECT_FALSE(more.ready());
}

TEST_F(SessionTest, DataAndBulkQueuesHoldSixtyFourFramesHoweverPacked) {
  start({}, CARRIER_QUEUE);  // the writer sends nothing: frames stay in the session's queues
  Session& session = *handle;
  const Bytes full(proto::MAX_FRAME_PAYLOAD, 1);
  auto two_frames = [&] { return encode_data_frames(1, full, full); };
  auto one_frame = [&] { return encode_data_frames(1, full, {}); };

  std::size_t frames = 0;
  while (session.bulk_queue().try_send(two_frames()) == rt::SendStatus::Sent) frames += 2;
  EXPECT_EQ(frames, BULK_QUEUE);

  for (std::size_t i = 0; i + 1 < DATA_QUEUE; ++i) {
    ASSERT_EQ(session.data_queue().try_send(one_frame()), rt::SendStatus::Sent);
  }
  // One place left: it takes one frame but not two.
  EXPECT_EQ(session.data_queue().try_send(two_frames()), rt::SendStatus::Full);
  EXPECT_EQ(session.data_queue().try_send(one_frame()), rt::SendStatus::Sent);
  EXPECT_EQ(session.data_queue().try_send(QueuedFrames(Frame{FrameKind::Fin, 1, {}})),
            rt::SendStatus::Full);
}

TEST_F(SessionTest, EveryPayloadOfARecordReachesItsStreamIntact) {
  // A record's own buffer is handed on as the payload of its last frame when that payload fills
  // enough of it; other payloads are copied out. Either way each stream gets exactly its bytes.
  start();
  MuxStream a = open();
  MuxStream b = open();
  reset_counters_for_tests();
  const Bytes big_a(16384, 'a'), big_b(16384, 'b'), small(10, 's');
  peer->send_frames({{FrameKind::Data, 1, big_a}, {FrameKind::Data, 2, big_b}});
  peer->send_frames({{FrameKind::Data, 2, big_b}, {FrameKind::Data, 1, small}});
  peer->send_frames({{FrameKind::Data, 1, small}, {FrameKind::Fin, 1, {}}});
  peer->send_frames({{FrameKind::Data, 9, big_a}});  // no such stream: dropped
  peer->send_frames({{FrameKind::Datagram, 2, big_a}});
  run();
  EXPECT_EQ(RX_QUEUED.load(), 3 * 16384 + 2 * 10);

  auto next = [this](MuxRecvHalf& half) {
    auto read = spawn(ctx, stream_recv(half));
    run();
    EXPECT_TRUE(read.ready());
    return read.ready() ? std::move(*read) : StreamRead{};
  };
  EXPECT_EQ(next(a.recv).data, big_a);
  EXPECT_EQ(next(a.recv).data, small);
  EXPECT_EQ(next(a.recv).data, small);
  EXPECT_EQ(next(a.recv).kind, StreamRead::Kind::End);
  EXPECT_EQ(next(b.recv).data, big_b);
  EXPECT_EQ(next(b.recv).data, big_b);
  auto datagram = spawn(ctx, recv_datagram(b.recv));
  run();
  ASSERT_TRUE(datagram.ready() && datagram->has_value());
  EXPECT_EQ(**datagram, big_a);
  EXPECT_EQ(RX_QUEUED.load(), 0);
  EXPECT_EQ(a.recv.credit_left(), STREAM_WINDOW - 16384 - 2 * 10);
}

TEST_F(SessionTest, FrameLeftOverByAFullBatchStillGoesOutInOrder) {
  // The writer stays busy on a full carrier while frames pile up: a 16 KiB write, then a 32 KiB
  // write (two Data frames in one queue entry), then two large Pongs that must overtake the
  // second frame of that entry, which did not fit its batch.
  start({}, CARRIER_QUEUE);
  MuxStream s = open();
  const Bytes a(16384, 'a'), b(16384, 'b'), c(16384, 'c');
  Bytes bc = b;
  bc.insert(bc.end(), c.begin(), c.end());
  auto first = spawn(ctx, stream_write_all(s.send, a));
  auto second = spawn(ctx, stream_write_all(s.send, bc));
  run();
  ASSERT_TRUE(first.ready() && second.ready());
  peer->skip_raw(1);  // room for the Open; the writer then seals [a, b] and waits again
  run();
  const Bytes ping(16384, 'p');
  peer->send_frames({{FrameKind::Ping, 0, ping}, {FrameKind::Ping, 0, ping}});
  run();
  peer->skip_raw(CARRIER_QUEUE - 1);
  run();

  std::vector<std::pair<FrameKind, std::uint8_t>> order;
  for (const Frame& f : peer->take_frames()) {
    if (f.kind == FrameKind::Data || f.kind == FrameKind::Pong)
      order.emplace_back(f.kind, f.payload.at(0));
  }
  const std::vector<std::pair<FrameKind, std::uint8_t>> expected = {{FrameKind::Data, 'a'},
                                                                    {FrameKind::Data, 'b'},
                                                                    {FrameKind::Pong, 'p'},
                                                                    {FrameKind::Pong, 'p'},
                                                                    {FrameKind::Data, 'c'}};
  EXPECT_EQ(order, expected);
}

TEST_F(SessionTest, Datagrams) {
  start();
  MuxStream s = open();
  send_datagram(s.send, Bytes(20000, 1));
  send_datagram(s.send, Bytes(16384, 2));
  run();
  auto dgrams = sent(FrameKind::Datagram);
  ASSERT_EQ(dgrams.size(), 1u);
  EXPECT_EQ(dgrams[0].payload.size(), 16384u);
  EXPECT_EQ(s.send.window(), STREAM_WINDOW);  // datagrams take no permits

  // 300 inbound datagrams while the flow reads none: the queue keeps 256.
  for (int i = 0; i < 300; i += 20) {
    std::vector<Frame> frames;
    for (int k = 0; k < 20; ++k)
      frames.push_back({FrameKind::Datagram, 1, be32(static_cast<std::uint32_t>(i + k))});
    peer->send_frames(frames);
    run();
  }
  int received = 0;
  for (;;) {
    auto d = spawn(ctx, recv_datagram(s.recv));
    run();
    if (!d.ready()) break;
    EXPECT_EQ(**d, be32(static_cast<std::uint32_t>(received)));
    ++received;
  }
  EXPECT_EQ(received, 256);
}

TEST_F(SessionTest, PingIsAnsweredWithPongOnStreamZero) {
  start();
  const Bytes payload = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  peer->send_frames(
      {{FrameKind::Ping, 7, payload}, {FrameKind::Pong, 0, {1}}, {FrameKind::Open, 9, {}}});
  run();
  auto frames = peer->take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Frame{FrameKind::Pong, 0, payload}));
  EXPECT_EQ(handle->stream_count(), 0u);  // the peer's Open was discarded
}

TEST_F(SessionTest, PingFloodWithoutReadingStaysBounded) {
  start({}, CARRIER_QUEUE);  // the peer reads nothing
  for (int i = 0; i < 200; ++i) {
    peer->send_frames({{FrameKind::Ping, 0, Bytes(16384, 1)},
                       {FrameKind::Ping, 0, Bytes(16384, 2)},
                       {FrameKind::Ping, 0, Bytes(16384, 3)}});
    run();
  }
  EXPECT_FALSE(handle->is_closed());
  EXPECT_LE(handle->queued_control_frames() * (16384 + proto::FRAME_HEADER_LEN),
            PONG_BACKLOG_LIMIT);
  // Once the peer reads again, Pings are answered again.
  peer->skip_raw(CARRIER_QUEUE);
  do {
    run();
  } while (!peer->take_frames().empty());
  peer->send_frames({{FrameKind::Ping, 0, {43}}});
  run();
  auto pongs = sent(FrameKind::Pong);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].payload, Bytes{43});
}

TEST_F(SessionTest, HeavyStreamMovesToTheBulkQueueAfterItsThreshold) {
  start({}, CARRIER_QUEUE);  // frames stay in the session's queues
  MuxStream s = open();
  Session& session = *handle;
  StreamWriter writer(handle.session(), 99);
  EXPECT_EQ(&writer.pick_queue(262000), &session.data_queue());
  // This frame takes the stream from 262000 to 263000 bytes: it still goes on the data queue...
  EXPECT_EQ(&writer.pick_queue(1000), &session.data_queue());
  EXPECT_TRUE(writer.heavy());
  // ...and every later one on the bulk queue.
  EXPECT_EQ(&writer.pick_queue(1), &session.bulk_queue());
  EXPECT_EQ(&writer.pick_queue(0), &session.bulk_queue());

  // A real stream past the threshold: its Close follows its last data onto the bulk queue.
  const Bytes payload(BULK_THRESHOLD + 3 * 16384, 1);
  auto wrote = spawn(ctx, stream_write_all(s.send, payload));
  run();
  ASSERT_TRUE(wrote.ready() && *wrote);
  EXPECT_TRUE(s.send.heavy());
  const std::size_t bulk_before = session.bulk_queue().size();
  EXPECT_EQ(bulk_before, 2u);
  s = {};
  EXPECT_EQ(session.bulk_queue().size(), bulk_before + 1);
}

TEST_F(SessionTest, ReleaseWithAFullQueueSendsItsCloseOnceThereIsRoom) {
  start({}, CARRIER_QUEUE);  // the writer holds the Open until the peer reads
  MuxStream s = open();
  Session& session = *handle;
  const std::uint32_t id = s.send.id();
  std::size_t queued = 0;
  while (session.data_queue().try_send(QueuedFrames(Frame{FrameKind::Data, id, ONE})) ==
         rt::SendStatus::Sent) {
    ++queued;
  }
  ASSERT_EQ(queued, DATA_QUEUE);
  s = {};
  run();
  EXPECT_EQ(handle->stream_count(), 0u);

  peer->skip_raw(CARRIER_QUEUE);
  std::vector<Frame> frames;
  for (int i = 0; i < 10; ++i) {
    run();
    for (Frame& f : peer->take_frames()) frames.push_back(std::move(f));
  }
  // One Close, after the stream's data that was queued before it.
  ASSERT_EQ(frames.size(), 1 + DATA_QUEUE + 1);
  EXPECT_EQ(frames.front().kind, FrameKind::Open);
  EXPECT_EQ(frames.back().kind, FrameKind::Close);
  EXPECT_EQ(frames.back().stream, id);
}

// The writer ends with the session: closed while it waits for the carrier, it drops its batch and
// lets go of the carrier; the reason stays the one that closed the session.
TEST_F(SessionTest, TheWriterStopsWhenTheSessionCloses) {
  start({}, CARRIER_QUEUE);
  MuxStream s = open();
  handle->close_session("test");
  run();
  peer->skip_raw(CARRIER_QUEUE);
  EXPECT_TRUE(peer->conn().incoming.is_finished());
  EXPECT_EQ(handle->close_reason(), "test");
}

TEST_F(SessionTest, ACarrierThatStoppedReadingClosesWithTheWritersReason) {
  start();
  peer->conn().incoming = {};
  auto opened = spawn(ctx, open_stream(handle.session(), TARGET));
  run();
  EXPECT_TRUE(handle->is_closed());
  EXPECT_EQ(handle->close_reason(), "writer: broken pipe");
}

TEST_F(SessionTest, OpenOnAClosedSessionFails) {
  start();
  handle->close_session("test");
  auto opened = spawn(ctx, open_stream(handle.session(), TARGET));
  run();
  ASSERT_TRUE(opened.ready());
  EXPECT_EQ(opened->error().kind(), ErrorKind::BrokenPipe);
  EXPECT_EQ(handle->stream_count(), 0u);
}

TEST_F(SessionTest, DroppingTheLastHandleClosesAndResetsStreams) {
  start();
  MuxStream s = open();
  SessionHandle copy = handle;
  std::shared_ptr<Session> session = handle.session();
  handle.reset();
  EXPECT_FALSE(session->is_closed());
  copy.reset();
  EXPECT_TRUE(session->is_closed());
  EXPECT_EQ(session->close_reason(), "dropped locally");
  auto read = spawn(ctx, stream_recv(s.recv));
  auto wrote = spawn(ctx, stream_write_all(s.send, ONE));
  run();
  EXPECT_EQ(read->kind, StreamRead::Kind::Closed);
  EXPECT_EQ(wrote->error().kind(), ErrorKind::ConnectionReset);
  // The tasks saw the close and ended; a later reason does not replace the first.
  session->close_session("later");
  EXPECT_EQ(session->close_reason(), "dropped locally");
}

TEST_F(SessionTest, ClosingARelaySessionDropsTheStreamsNobodyAccepted) {
  auto pair = make_transport_pair();
  auto [client_end, relay_end] = make_memory_carrier_pair();
  RawPeer client(std::move(pair.client), std::move(client_end));
  SessionHandle relay = start_session(ctx.get_executor(), clock, std::move(pair.relay),
                                      std::move(relay_end), {SessionRole::Relay, false});
  client.send_frames({{FrameKind::Open, 1, proto::encode_target(TARGET)}});
  run();
  ASSERT_EQ(relay->stream_count(), 1u);
  std::shared_ptr<Session> session = relay.session();
  relay.reset();
  auto accepted = spawn(ctx, accept_stream(session));
  run();
  ASSERT_TRUE(accepted.ready());
  EXPECT_FALSE(accepted->has_value());
  // A queued stream holds its session: left in the queue it would keep the session alive forever.
  std::weak_ptr<Session> gone = session;
  session.reset();
  run();
  EXPECT_TRUE(gone.expired());
}

TEST_F(SessionTest, ARelayKeepsAThousandOpensThatArriveBeforeItAccepts) {
  // A client starting a thousand flows at once: their opens arrive in a few records, before the
  // relay's accept loop has taken any. None may be refused.
  auto pair = make_transport_pair();
  auto [client_end, relay_end] = make_memory_carrier_pair();
  RawPeer client(std::move(pair.client), std::move(client_end));
  SessionHandle relay = start_session(ctx.get_executor(), clock, std::move(pair.relay),
                                      std::move(relay_end), {SessionRole::Relay, false});
  constexpr std::uint32_t FLOWS = 1000;
  std::vector<Frame> opens;
  for (std::uint32_t id = 1; id <= FLOWS; ++id)
    opens.push_back({FrameKind::Open, id, proto::encode_target(TARGET)});
  client.send_frames(opens);
  run();
  EXPECT_EQ(relay->stream_count(), FLOWS);
  EXPECT_TRUE(client.take_frames(FrameKind::Close).empty());
}

TEST_F(SessionTest, CarrierEndingClosesWithCarrierClosed) {
  start();
  peer->close_sending();
  run();
  EXPECT_EQ(handle->close_reason(), "carrier closed");
}

TEST_F(SessionTest, EarlierReasonSurvivesTheCarrierEnding) {
  start();
  handle->close_session("no reply after device sleep");
  peer->close_sending();
  run();
  EXPECT_EQ(handle->close_reason(), "no reply after device sleep");
}

TEST_F(SessionTest, BadRecordsCloseTheSessionWithTheReadersReason) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"shorter than the tag", [](RawPeer& p) { p.send_message(Bytes(5, 1)); },
       "reader: noise: input too large or too small"},
      {"empty", [](RawPeer& p) { p.send_message({}); },
       "reader: noise: input too large or too small"},
      {"bad tag",
       [](RawPeer& p) {
         Bytes garbage(64, 0x11);
         p.send_message(garbage);
       },
       "reader: noise: decrypt error"},
      {"truncated frame after data",
       [](RawPeer& p) {
         Bytes plain;
         (void)proto::encode_frame(FrameKind::Data, 1, Bytes{1, 2, 3}, plain);
         plain.insert(plain.end(), {2, 0, 0, 0, 1, 0, 10, 1});
         p.send_plaintext(plain);
       },
       "reader: truncated frame"},
      {"unknown kind",
       [](RawPeer& p) {
         p.send_plaintext(Bytes{10, 0, 0, 0, 1, 0x75, 0x30});
       },
       "reader: unknown frame type 0x0a"},
      {"too large",
       [](RawPeer& p) {
         p.send_plaintext(Bytes{2, 0, 0, 0, 1, 0x40, 0x01});
       },
       "reader: frame payload too large: 16385"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handle = {};
    start();
    MuxStream s = open();
    c.send(*peer);
    run();
    EXPECT_EQ(handle->close_reason(), c.reason);
    // Nothing of the bad record reached the stream.
    auto r = spawn(ctx, stream_recv(s.recv));
    run();
    EXPECT_EQ(r->kind, StreamRead::Kind::Closed);
  }
}

TEST_F(SessionTest, IdleTimeout) {
  start({SessionRole::Client, false});
  for (int i = 0; i < 3; ++i) {
    advance(59s);
    peer->send_frames({{FrameKind::Pong, 0, {}}});
    run();
  }
  EXPECT_FALSE(handle->is_closed());
  advance(59s);
  EXPECT_FALSE(handle->is_closed());
  advance(1s);
  EXPECT_EQ(handle->close_reason(), "no data from peer (idle timeout)");
}

TEST_F(SessionTest, SendingIntoASilenceProbesThePeer) {
  start({SessionRole::Client, false});
  MuxStream s = open();
  peer->take_frames();
  advance(26s);
  auto wrote = spawn(ctx, stream_write_all(s.send, ONE));
  run();
  auto frames = peer->take_frames();
  // The data that broke the silence, and the probe's Ping in the same batch.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, FrameKind::Data);
  EXPECT_EQ(frames[1].kind, FrameKind::Ping);
  // A second trigger while the probe runs starts nothing new.
  auto again = spawn(ctx, stream_write_all(s.send, ONE));
  advance(3s);
  EXPECT_EQ(sent(FrameKind::Ping).size(), 0u);
  // A reply inside the 6 s keeps the session.
  peer->send_frames({{FrameKind::Pong, 0, {}}});
  advance(3s);
  EXPECT_FALSE(handle->is_closed());

  // Silence again, and no reply this time.
  advance(26s);
  auto third = spawn(ctx, stream_write_all(s.send, ONE));
  run();
  EXPECT_EQ(sent(FrameKind::Ping).size(), 1u);
  advance(5999ms);
  EXPECT_FALSE(handle->is_closed());
  advance(1ms);
  EXPECT_EQ(handle->close_reason(), "no reply to new data after a silence");
}

TEST_F(SessionTest, KeepalivePingsEveryTwentySeconds) {
  start();
  EXPECT_TRUE(sent(FrameKind::Ping).empty());
  for (int round = 0; round < 3; ++round) {
    advance(15s);
    EXPECT_TRUE(sent(FrameKind::Ping).empty()) << round;
    advance(5s);
    EXPECT_EQ(sent(FrameKind::Ping).size(), 1u) << round;
    peer->send_frames({{FrameKind::Pong, 0, {}}});
    run();
  }
  EXPECT_FALSE(handle->is_closed());
}

TEST_F(SessionTest, WallClockJumpBetweenTicksProbesInsteadOfPinging) {
  start();
  advance(15s);  // three ticks counted; the next one would ping
  clock.jump_wall(20s);
  advance(5s);
  EXPECT_EQ(sent(FrameKind::Ping).size(), 1u);  // the probe's Ping only
  advance(6s);
  EXPECT_EQ(handle->close_reason(), "no reply after device sleep");
}

TEST_F(SessionTest, TickFortySecondsLateProbesAfterSleep) {
  start();
  advance(5s);
  // The machine sleeps: the next tick arrives 40 s after the previous one.
  clock.advance(40s);
  run();
  EXPECT_FALSE(sent(FrameKind::Ping).empty());
  peer->send_frames({{FrameKind::Pong, 0, {}}});
  advance(6s);
  EXPECT_FALSE(handle->is_closed());

  clock.advance(40s);
  run();
  advance(6s);
  EXPECT_EQ(handle->close_reason(), "no reply after device sleep");
}

TEST_F(SessionTest, CountersFollowRecordsAndBatches) {
  start();
  reset_counters_for_tests();
  MuxStream s = open();
  EXPECT_EQ(TX_BYTES.load(), proto::FRAME_HEADER_LEN + proto::encode_target(TARGET).size());
  EXPECT_EQ(TX_BYTES.load() + PAD_BYTES.load(), 256u);
  auto plain = peer->take_plaintexts();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].size(), 256u);

  peer->send_frames({{FrameKind::Data, 1, Bytes(100, 1)}});
  run();
  EXPECT_EQ(RX_BYTES.load(), proto::FRAME_HEADER_LEN + 100 + 16);
  EXPECT_EQ(RX_QUEUED.load(), 100);
  // A half dropped with data still queued takes its bytes off RX_QUEUED.
  s = {};
  EXPECT_EQ(RX_QUEUED.load(), 0);
}

}  // namespace
}  // namespace zq::tunnel
