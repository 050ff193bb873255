// The whole stack in process: a memory device, the injected clock, and a scripted application
// side playing the kernel.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "rivlet/memory_device.hpp"
#include "rivlet/reassembly.hpp"
#include "rivlet/stack.hpp"
#include "rivlet/tests/support/peer.hpp"
#include "rivlet/wire/checksum.hpp"
#include "runtime/log.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace rivlet {
namespace {

using test::TcpPeer;
using test::view;
using test::Written;
using test::fl::ACK;
using test::fl::FIN;
using test::fl::PSH;
using test::fl::RST;
using test::fl::SYN;
using zq::rt::testing::spawn;

SocketAddress addr(const char* ip, std::uint16_t port) { return {IpAddress::parse(ip), port}; }

class StackTest : public ::testing::Test {
 public:
  boost::asio::io_context ctx;
  zq::rt::ManualClock clock;
  std::shared_ptr<MemoryDevice> dev = std::make_shared<MemoryDevice>();
  NetStackConfig cfg;
  std::optional<NetStack> stack;
  TcpPeer peer{addr("10.0.0.2", 40000), addr("93.184.216.34", 80)};

  void SetUp() override {}
  void TearDown() override {
    dev->close_input();
    run();
  }

  void start() {
    stack.emplace(ctx.get_executor(), cfg, dev, clock);
    run();
  }
  void run() { zq::rt::run_until_idle(ctx); }
  void advance(Duration d) { zq::rt::advance_and_run(ctx, clock, d); }
  void inject(zq::Bytes b) {
    dev->inject(std::move(b));
    run();
  }
  std::vector<Written> written() { return test::parse_all(dev->take_written()); }
  // The replies the stack wrote for `peer`'s flow since the last call.
  std::vector<Written> replies(TcpPeer& p) {
    auto all = written();
    return p.take(all);
  }
  std::vector<Written> replies() { return replies(peer); }

  std::optional<StackStream> accept() {
    auto t = spawn(ctx, stack->accept());
    run();
    if (!t.ready()) return std::nullopt;
    if (!*t) return std::nullopt;
    return std::move(**t);
  }
  // Handshake for `p`; returns the stream the engine gets.
  StackTcpStream open(TcpPeer& p) {
    inject(p.syn());
    auto r = replies(p);
    EXPECT_EQ(r.size(), 1u);
    EXPECT_TRUE(!r.empty() && r[0].is(SYN | ACK));
    auto s = accept();
    EXPECT_TRUE(s && std::holds_alternative<StackTcpStream>(*s));
    inject(p.segment(ACK));
    return std::get<StackTcpStream>(std::move(*s));
  }

  template <class T>
  T await(boost::asio::awaitable<T> op) {
    auto t = spawn(ctx, std::move(op));
    run();
    EXPECT_TRUE(t.ready());
    return std::move(*t);
  }
  std::string read_some(StackTcpStream& s) {
    std::uint8_t buf[65536];
    auto r = await(s.read(buf));
    if (!r) return "error: " + r.error().text();
    return std::string(buf, buf + *r);
  }
};

TEST_F(StackTest, CarriesDataBothWaysAndClosesCleanly) {
  zq::log::Capture logs;
  start();
  StackTcpStream s = open(peer);
  EXPECT_TRUE(logs.contains(zq::log::Level::debug,
                            "session created: TCP 10.0.0.2:40000 -> 93.184.216.34:80", "rivlet"));
  EXPECT_EQ(s.key().to_string(), "TCP 10.0.0.2:40000 -> 93.184.216.34:80");
  EXPECT_EQ(stack->session_count(), 1u);

  inject(peer.segment(ACK | PSH, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(read_some(s), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(replies().back().p.tcp.ack, peer.snd_nxt());

  ASSERT_TRUE(await(s.write_all(view("HTTP/1.1 200 OK\r\n\r\n"))));
  replies();
  EXPECT_EQ(peer.received(), "HTTP/1.1 200 OK\r\n\r\n");

  // The application closes first; the engine answers and shuts down.
  inject(peer.segment(ACK | FIN));
  EXPECT_EQ(read_some(s), "");
  auto shut = spawn(ctx, s.shutdown());
  run();
  EXPECT_FALSE(shut.ready());
  auto r = replies();
  ASSERT_FALSE(r.empty());
  EXPECT_TRUE(r.back().is(FIN | ACK));
  inject(peer.segment(ACK));
  EXPECT_TRUE(shut.ready());
  EXPECT_EQ(s.state(), TcpState::Closed);
  EXPECT_EQ(stack->session_count(), 0u);
  EXPECT_TRUE(logs.contains(zq::log::Level::debug,
                            "session destroyed: TCP 10.0.0.2:40000 -> 93.184.216.34:80", "rivlet"));
}

TEST_F(StackTest, SegmentsReadInOneBurstAreAcknowledgedOnce) {
  start();
  StackTcpStream s = open(peer);
  TcpPeer other(addr("10.0.0.2", 40001), addr("93.184.216.34", 80));
  StackTcpStream t = open(other);
  replies(other);
  // Two flows' segments reach the loop together, one of them out of order.
  dev->inject(peer.segment(ACK, "abc"));
  dev->inject(other.segment(ACK, "123"));
  dev->inject(peer.segment(ACK | PSH, "def"));
  const std::uint32_t gap = other.snd_nxt();
  dev->inject(other.segment_at(gap + 3, ACK, "789"));
  run();
  auto all = written();
  auto mine = peer.take(all);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_TRUE(mine[0].is(ACK));
  EXPECT_EQ(mine[0].p.tcp.ack, peer.snd_nxt());
  auto theirs = other.take(all);
  ASSERT_EQ(theirs.size(), 1u);  // the duplicate ACK at the gap, which also covers "123"
  EXPECT_EQ(theirs[0].p.tcp.ack, gap);
  EXPECT_EQ(read_some(s), "abcdef");
  EXPECT_EQ(read_some(t), "123");
}

TEST_F(StackTest, ADeviceThatSegmentsGetsAWriteOfSeveralSegmentsAsOnePacket) {
  dev = std::make_shared<MemoryDevice>(/*segments=*/true);
  start();
  StackTcpStream s = open(peer);
  written();
  dev->take_segment_sizes();
  std::string data(5000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(await(s.write_all(view(data))));

  auto packets = dev->take_written();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(dev->take_segment_sizes(), std::deque<std::uint16_t>{1460});
  auto p = wire::parse_packet(packets.front());
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), data);
  EXPECT_TRUE(p->tcp.has(ACK | PSH));
  // The checksum field holds the pseudo-header's sum, which the device completes per segment.
  const auto tcp_len = static_cast<std::uint32_t>(packets.front().size() - wire::IPV4_HEADER_LEN);
  const auto partial = static_cast<std::uint16_t>(
      ~wire::Checksum().add_pseudo_header(p->src_ip(), p->dst_ip(), 6, tcp_len).finish());
  EXPECT_EQ(packets.front()[wire::IPV4_HEADER_LEN + 16] << 8 |
                packets.front()[wire::IPV4_HEADER_LEN + 17],
            partial);
}

TEST_F(StackTest, AReaderTakesDataWhileTheDeviceIsStillTakingTheAck) {
  // A device write can be slow (the kernel does its own work in it); the stream's reader must not
  // wait behind it for the session.
  start();
  StackTcpStream s = open(peer);
  inject(peer.segment(ACK | PSH, "abc"));
  replies();
  std::promise<void> read_done;
  auto read_future = read_done.get_future();
  std::atomic<bool> hold{true};
  std::atomic<bool> read_while_held{false};
  std::promise<void> in_write;
  dev->set_write_hook([&](zq::ByteView) {
    if (hold.exchange(false)) {
      in_write.set_value();
      read_while_held = read_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
  });
  dev->inject(peer.segment(ACK | PSH, "def"));
  std::thread loop([&] { run(); });  // blocks in the device write of the ACK for "def"
  in_write.get_future().wait();

  boost::asio::io_context reader_ctx;
  std::uint8_t buf[64];
  auto r = spawn(reader_ctx, s.read(buf));
  reader_ctx.run();
  ASSERT_TRUE(r.ready());
  read_done.set_value();
  loop.join();
  ASSERT_TRUE(*r);
  EXPECT_EQ(std::string(buf, buf + **r), "abcdef");
  EXPECT_TRUE(read_while_held);
}

TEST_F(StackTest, TwoFlowsWriteToTheDeviceAtTheSameTime) {
  // One flow's slow device write (the kernel's work on an ACK) must not hold up another flow's
  // packets: the stack's two threads write side by side.
  start();
  TcpPeer other{addr("10.0.0.2", 40001), addr("93.184.216.34", 80)};
  StackTcpStream first = open(peer);
  StackTcpStream second = open(other);
  written();
  std::atomic<int> writing{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> hold{true};
  std::promise<void> in_write;
  dev->set_write_hook([&](zq::ByteView) {
    if (++writing > 1) overlapped = true;
    if (hold.exchange(false)) {
      in_write.set_value();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!overlapped && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    --writing;
  });
  dev->inject(peer.segment(ACK | PSH, "abc"));
  std::thread loop([&] { run(); });  // stays in the device write of the ACK for "abc"
  in_write.get_future().wait();

  boost::asio::io_context writer_ctx;
  auto w = spawn(writer_ctx, second.write(view("xyz")));
  writer_ctx.run();
  loop.join();
  ASSERT_TRUE(w.ready());
  EXPECT_TRUE(*w);
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(read_some(first), "abc");
}

TEST_F(StackTest, EngineClosingFirstLetsTheApplicationFinishSending) {
  start();
  StackTcpStream s = open(peer);
  ASSERT_TRUE(await(s.write_all(view("bye"))));
  auto shut = spawn(ctx, s.shutdown());
  run();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);  // the data; the FIN waits for its acknowledgement
  inject(peer.segment(ACK));
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].is(FIN | ACK));
  EXPECT_EQ(r[0].p.tcp.seq + 1, peer.rcv_nxt());
  inject(peer.segment(ACK | PSH, "late data"));  // half-closed: the application still talks
  EXPECT_EQ(read_some(s), "late data");
  inject(peer.segment(ACK | FIN));
  EXPECT_FALSE(shut.ready());  // TIME-WAIT
  advance(std::chrono::seconds(2));
  EXPECT_TRUE(shut.ready());
  EXPECT_EQ(stack->session_count(), 0u);
}

TEST_F(StackTest, NewConnectionTakesOverAKeyInTimeWait) {
  start();
  StackTcpStream s = open(peer);
  auto shut = spawn(ctx, s.shutdown());
  run();
  replies();
  inject(peer.segment(ACK));
  inject(peer.segment(ACK | FIN));
  replies();
  ASSERT_EQ(s.state(), TcpState::TimeWait);
  TcpPeer again(peer.app(), peer.remote(), peer.snd_nxt() + 100000);
  StackTcpStream s2 = open(again);
  EXPECT_TRUE(shut.ready());  // the old connection is over
  EXPECT_EQ(stack->session_count(), 1u);
  inject(again.segment(ACK | PSH, "new"));
  EXPECT_EQ(read_some(s2), "new");
}

TEST_F(StackTest, RepeatedSynGoesToTheLiveSession) {
  start();
  inject(peer.syn());
  replies();
  auto first = accept();
  ASSERT_TRUE(first);
  dev->inject(peer.segment_at(peer.snd_nxt() - 1, SYN));
  run();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].is(SYN | ACK));
  auto t = spawn(ctx, stack->accept());
  run();
  EXPECT_FALSE(t.ready());  // no second stream
  EXPECT_EQ(stack->session_count(), 1u);
  dev->close_input();
  run();
}

// What the stack answers to flows it does not take.
TEST_F(StackTest, RefusesIpv6FlowsAndAnswersStraySegments) {
  zq::log::Capture logs;
  start();
  TcpPeer v6(addr("fd00::2", 40000), addr("2001:db8::1", 443));
  inject(v6.syn());
  auto r = replies(v6);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].is(RST | ACK));
  EXPECT_EQ(r[0].p.tcp.ack, v6.snd_nxt());  // the SYN's sequence number plus one

  inject(v6.segment_at(1, SYN | RST));
  inject(test::udp_packet(v6.app(), v6.remote(), "dns?"));
  EXPECT_TRUE(written().empty());

  // A stray ACK gets a reset the kernel accepts: its sequence number is the ACK's acknowledgement.
  TcpPeer stray(addr("10.0.0.2", 41000), addr("1.1.1.1", 443), 5555);
  inject(stray.segment_at(5555, ACK));
  r = replies(stray);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].is(RST | ACK));
  EXPECT_EQ(r[0].p.tcp.ack, 5555u);
  inject(stray.segment_at(5555, RST));
  EXPECT_TRUE(written().empty());

  EXPECT_EQ(stack->session_count(), 0u);
  auto t = spawn(ctx, stack->accept());
  run();
  EXPECT_FALSE(t.ready());
  dev->close_input();
  run();
  using zq::log::Level;
  EXPECT_TRUE(
      logs.contains(Level::trace, "Received junk data: IPv6 refused: [2001:db8::1]:443", "rivlet"));
  EXPECT_TRUE(
      logs.contains(Level::trace,
                    "Received junk data: Invalid TCP packet: TCP 10.0.0.2:41000 -> 1.1.1.1:443 "
                    "TcpHeader { seq: 5555, ack: 0, flags: ACK }",
                    "rivlet"));
}

TEST_F(StackTest, HandsOtherProtocolsAndBadBytesToTheEngine) {
  start();
  const zq::Bytes icmp = {0x45, 0, 0,  28, 0, 0, 0x40, 0, 64,   1,    0, 0, 10, 0,
                          0,    2, 10, 0,  0, 1, 8,    0, 0xf7, 0xff, 0, 0, 0,  0};
  inject(icmp);
  auto a = accept();
  ASSERT_TRUE(a && std::holds_alternative<UnknownTransport>(*a));
  auto& u = std::get<UnknownTransport>(*a);
  EXPECT_EQ(u.protocol, 1);
  EXPECT_EQ(u.payload.size(), 8u);
  EXPECT_EQ(u.mtu, 1500);
  EXPECT_TRUE(u.sender.send(icmp));
  EXPECT_EQ(written().size(), 1u);

  inject({0x55, 1, 2, 3});
  a = accept();
  ASSERT_TRUE(a && std::holds_alternative<UnknownNetwork>(*a));
  EXPECT_EQ(std::get<UnknownNetwork>(*a).bytes, (zq::Bytes{0x55, 1, 2, 3}));
  EXPECT_EQ(stack->session_count(), 0u);
}

TEST_F(StackTest, NewFlowsAreRefusedOnceTheEngineStopsAccepting) {
  start();
  stack.reset();  // the engine let go of its accept side
  inject(peer.syn());
  auto r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].is(SYN | ACK));
  EXPECT_TRUE(r[1].is(RST | ACK));
}

// The end of the adapter's input cuts every open connection short: its reader must not take
// that for the application's end of data, or the engine would pass the cut upload on as whole.
TEST_F(StackTest, EndOfInputEndsAcceptAndFailsEveryOpenStream) {
  zq::log::Capture logs;
  start();
  StackTcpStream s = open(peer);
  auto body1 = [&]() -> boost::asio::awaitable<std::string> {
    std::uint8_t buf[16];
    auto r = co_await s.read(buf);
    co_return r ? std::to_string(*r) : r.error().text();
  };
  auto reading = spawn(ctx, body1());
  run();
  EXPECT_FALSE(reading.ready());
  dev->close_input();
  run();
  EXPECT_EQ(*reading, "channel closed");
  // The table went with the loop; the session's own end is still logged.
  EXPECT_TRUE(logs.contains(zq::log::Level::debug,
                            "TCP 10.0.0.2:40000 -> 93.184.216.34:80 Established: session closed "
                            "unexpectedly by pipe broken, exiting task",
                            "rivlet::stream::tcp"));
  EXPECT_TRUE(logs.contains(zq::log::Level::debug,
                            "session destroyed: TCP 10.0.0.2:40000 -> 93.184.216.34:80", "rivlet"));
  auto shut = await(s.shutdown());
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().text(), "channel closed");
  auto t = spawn(ctx, stack->accept());
  run();
  ASSERT_TRUE(t.ready());
  ASSERT_FALSE(*t);
  EXPECT_EQ(t->error().text(), "Accept Error");
}

TEST_F(StackTest, IdleStreamIsResetAndItsReadTimesOut) {
  auto tcp = std::make_shared<TcpConfig>();
  tcp->idle_timeout = std::chrono::seconds(600);
  cfg.tcp_config = tcp;
  start();
  StackTcpStream s = open(peer);
  auto body2 = [&]() -> boost::asio::awaitable<zq::Result<std::size_t>> {
    std::uint8_t buf[16];
    co_return co_await s.read(buf);
  };
  auto reading = spawn(ctx, body2());
  advance(std::chrono::seconds(599));
  EXPECT_FALSE(reading.ready());
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(reading.ready());
  ASSERT_FALSE(*reading);
  EXPECT_EQ(reading->error().kind(), zq::ErrorKind::TimedOut);
  EXPECT_TRUE(replies().back().is(RST | ACK));
  EXPECT_EQ(stack->session_count(), 0u);
  auto w = await(s.write(view("x")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "TCP connection closed");
}

TEST_F(StackTest, ReleasingAnOpenStreamResetsWithoutBlocking) {
  start();
  const std::uint64_t before = TCP_SESSION_COUNT.load();
  {
    StackTcpStream s = open(peer);
    EXPECT_EQ(TCP_SESSION_COUNT.load(), before + 1);
  }
  EXPECT_EQ(TCP_SESSION_COUNT.load(), before);
  EXPECT_TRUE(replies().back().is(RST | ACK));
  EXPECT_EQ(stack->session_count(), 0u);
  // The key is free again.
  TcpPeer again(peer.app(), peer.remote(), 90000);
  StackTcpStream s2 = open(again);
  EXPECT_EQ(stack->session_count(), 1u);
}

TEST_F(StackTest, ZeroWindowHoldsTheWriterUntilTheWindowOpens) {
  start();
  peer.window = 0;
  StackTcpStream s = open(peer);
  auto w = spawn(ctx, s.write(view("queued")));
  run();
  EXPECT_FALSE(w.ready());
  advance(std::chrono::seconds(1));
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);  // the window probe
  EXPECT_TRUE(r[0].p.payload.empty());
  peer.window = 4096;
  inject(peer.segment(ACK));
  ASSERT_TRUE(w.ready());
  EXPECT_EQ(w->value(), 6u);
  replies();
  EXPECT_EQ(peer.received(), "queued");
}

// A bulk transfer in both directions over a lossy, reordering path: every byte arrives once and
// in order. The application side acknowledges only what it has in order, as a kernel would.
TEST_F(StackTest, LossAndReorderingLoseNoData) {
  start();
  StackTcpStream s = open(peer);
  std::mt19937 rng(11);
  std::string upload, download;
  for (int i = 0; i < 150000; ++i) upload.push_back(static_cast<char>('a' + rng() % 26));
  for (int i = 0; i < 150000; ++i) download.push_back(static_cast<char>('A' + rng() % 26));

  std::string got_up;
  auto body3 = [&]() -> boost::asio::awaitable<bool> {
    std::uint8_t buf[3000];
    for (;;) {
      auto r = co_await s.read(buf);
      if (!r) co_return false;
      if (*r == 0) co_return true;
      got_up.append(buf, buf + *r);
    }
  };
  auto reader = spawn(ctx, body3());
  auto body4 = [&]() -> boost::asio::awaitable<bool> {
    co_return static_cast<bool>(co_await s.write_all(view(download)));
  };
  auto writer = spawn(ctx, body4());

  std::size_t sent = 0;
  std::vector<zq::Bytes> held;  // segments delayed to arrive out of order
  for (int round = 0;
       round < 20000 && (got_up.size() < upload.size() || peer.received().size() < download.size());
       ++round) {
    // Application to stack: up to 4 segments per round from where the stack's ACK says.
    for (int k = 0; k < 4 && sent < upload.size(); ++k) {
      const std::size_t n = std::min<std::size_t>(1460, upload.size() - sent);
      zq::Bytes seg = peer.segment(ACK, std::string_view(upload).substr(sent, n));
      sent += n;
      const unsigned dice = rng() % 10;
      if (dice == 0) continue;  // lost
      if (dice == 1) {
        held.push_back(std::move(seg));
        continue;
      }  // delayed
      dev->inject(std::move(seg));
    }
    if (!held.empty() && rng() % 3 == 0) {
      dev->inject(std::move(held.back()));
      held.pop_back();
    }
    run();
    // Stack to application: drop a tenth of the stack's data segments.
    auto all = written();
    std::vector<Written> kept;
    for (auto& w : all) {
      if (!w.p.payload.empty() && rng() % 10 == 0) continue;
      kept.push_back(std::move(w));
    }
    peer.take(kept);
    // Lost upload segments come back when the stack's ACK says so: resend from there.
    if (sent > 0 && rng() % 4 == 0) {
      const std::uint32_t missing = peer.last_ack();
      const std::size_t in_flight = peer.snd_nxt() - missing;
      if (in_flight > 0 && in_flight <= sent) {
        const std::size_t off = sent - in_flight;
        const std::size_t n = std::min<std::size_t>(1460, in_flight);
        dev->inject(peer.segment_at(missing, ACK, std::string_view(upload).substr(off, n)));
      }
    }
    dev->inject(peer.segment_at(peer.snd_nxt(), ACK));  // acknowledge what arrived in order
    run();
    replies();
    advance(std::chrono::milliseconds(250));
  }
  dev->close_input();  // ends the tasks above while `s` still exists
  run();
  EXPECT_EQ(peer.received().size(), download.size());
  EXPECT_TRUE(peer.received() == download);
  ASSERT_EQ(got_up.size(), upload.size());
  EXPECT_TRUE(got_up == upload);
  EXPECT_TRUE(writer.ready() && *writer);
}

// ---- UDP

class UdpStackTest : public StackTest {
 public:
  SocketAddress app = addr("10.0.0.2", 5353), dns = addr("10.0.0.1", 53);

  StackUdpStream first_flow(std::string_view first) {
    inject(test::udp_packet(app, dns, first));
    auto a = accept();
    EXPECT_TRUE(a && std::holds_alternative<StackUdpStream>(*a));
    return std::get<StackUdpStream>(std::move(*a));
  }
  std::string read(StackUdpStream& s, std::size_t size = 2000) {
    std::vector<std::uint8_t> buf(size);
    auto r = await(s.read(buf));
    if (!r) return "error: " + r.error().text();
    return std::string(buf.begin(), buf.begin() + *r);
  }
};

TEST_F(UdpStackTest, ReadsTheOpeningDatagramFirstThenTheRest) {
  start();
  StackUdpStream s = first_flow("one");
  inject(test::udp_packet(app, dns, "two"));
  inject(test::udp_packet(app, dns, ""));
  EXPECT_EQ(s.key().to_string(), "UDP 10.0.0.2:5353 -> 10.0.0.1:53");
  EXPECT_EQ(read(s), "one");
  EXPECT_EQ(read(s), "two");
  EXPECT_EQ(read(s), "");
  inject(test::udp_packet(app, dns, std::string(1000, 'x')));
  EXPECT_EQ(read(s, 512).size(), 512u);  // the rest of that datagram is gone
  inject(test::udp_packet(app, dns, "next"));
  EXPECT_EQ(read(s, 512), "next");
}

TEST_F(UdpStackTest, WritesOneDatagramPerPacketWithChecksums) {
  start();
  StackUdpStream s = first_flow("q");
  ASSERT_EQ(await(s.write(view("answer"))).value(), 6u);
  auto w = written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].p.src(), dns);
  EXPECT_EQ(w[0].p.dst(), app);
  EXPECT_EQ(w[0].payload(), "answer");
  EXPECT_TRUE(std::get<wire::Ipv4Header>(w[0].p.ip).dont_fragment);
  EXPECT_TRUE(wire::udp_checksum_ok(zq::ByteView(w[0].bytes).subspan(20), dns.ip, app.ip));
}

// A datagram larger than one packet must reach the application whole: it leaves as IP
// fragments that reassemble into the one datagram, checksum included.
TEST_F(UdpStackTest, LargeDatagramLeavesAsFragmentsOfOneDatagram) {
  struct Case {
    const char* app;
    const char* remote;
    std::size_t size;
    std::size_t fragments;
  };
  for (const Case& c : {Case{"10.0.0.2", "10.0.0.1", 3000, 3}, Case{"fd00::2", "fd00::1", 3000, 3},
                        Case{"10.0.0.2", "10.0.0.1", 65507, 45}}) {
    app = addr(c.app, 5000);
    dns = addr(c.remote, 6000);
    cfg.refuse_ipv6 = false;
    dev = std::make_shared<MemoryDevice>();
    start();
    StackUdpStream s = first_flow("q");
    std::string big(c.size, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_EQ(await(s.write(view(big))).value(), c.size);
    auto frags = dev->take_written();
    ASSERT_EQ(frags.size(), c.fragments) << c.app;
    // Reassemble by offset.
    zq::Bytes whole;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < frags.size(); ++i) {
      auto p = wire::parse_packet(frags[i]);
      ASSERT_TRUE(p);
      EXPECT_TRUE(p->fragment);
      EXPECT_LE(frags[i].size(), 1500u);
      const std::size_t offset = p->place.offset;
      const bool more = p->place.more;
      const std::uint32_t this_id = p->place.id;
      if (!p->is_v6()) EXPECT_FALSE(std::get<wire::Ipv4Header>(p->ip).dont_fragment);
      if (i == 0) id = this_id;
      EXPECT_EQ(this_id, id);
      EXPECT_EQ(more, i + 1 < frags.size());
      EXPECT_EQ(offset, whole.size());
      whole.insert(whole.end(), p->payload.begin(), p->payload.end());
    }
    ASSERT_EQ(whole.size(), 8 + c.size);
    EXPECT_TRUE(wire::udp_checksum_ok(whole, dns.ip, app.ip));
    EXPECT_EQ(std::string(whole.begin() + 8, whole.end()), big);
    dev->close_input();
    run();
  }
}

// An application's datagram larger than the MTU arrives as fragments, in any order: the flow
// sees it once, whole, and the stream's answer goes back the same way.
TEST_F(UdpStackTest, FragmentedDatagramsReachTheFlowWhole) {
  struct Case {
    const char* app;
    const char* remote;
    bool refuse_ipv6;
    bool reaches;
  };
  for (const Case& c :
       {Case{"10.0.0.2", "10.0.0.1", true, true}, Case{"fd00::2", "fd00::1", false, true},
        Case{"fd00::2", "fd00::1", true, false}}) {
    SCOPED_TRACE(c.app);
    app = addr(c.app, 5000);
    dns = addr(c.remote, 6000);
    cfg.refuse_ipv6 = c.refuse_ipv6;
    dev = std::make_shared<MemoryDevice>();
    start();
    const std::string big(8000, 'b'), bigger(30000, 'c');
    auto first = test::udp_fragments(app, dns, big, 1);
    std::swap(first.front(), first.back());
    for (auto& f : first) inject(std::move(f));
    auto a = accept();
    ASSERT_EQ(a.has_value(), c.reaches);
    EXPECT_EQ(stack->session_count(), c.reaches ? 1u : 0u);
    EXPECT_TRUE(written().empty());
    if (!c.reaches) {
      dev->close_input();
      run();
      continue;
    }
    auto s = std::get<StackUdpStream>(std::move(*a));
    EXPECT_EQ(read(s, 65536), big);
    for (auto& f : test::udp_fragments(app, dns, bigger, 2)) inject(std::move(f));
    EXPECT_EQ(read(s, 65536), bigger);

    ASSERT_EQ(await(s.write(view(bigger))).value(), bigger.size());
    Reassembler back(ReassemblyLimits{});
    std::optional<zq::Bytes> whole;
    for (auto& b : dev->take_written()) {
      auto p = wire::parse_packet(b);
      ASSERT_TRUE(p && p->fragment);
      whole = back.add(*p, clock.now());
    }
    ASSERT_TRUE(whole);
    auto p = wire::parse_packet(*whole);
    ASSERT_TRUE(p && p->transport == wire::Transport::Udp);
    EXPECT_EQ(p->src(), dns);
    EXPECT_EQ(p->dst(), app);
    EXPECT_TRUE(zq::as_text(p->payload) == bigger);
    dev->close_input();
    run();
  }
}

TEST_F(UdpStackTest, OversizedDatagramIsRefused) {
  start();
  StackUdpStream s = first_flow("q");
  const std::string huge(65508, 'x');
  auto r = await(s.write(view(huge)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), zq::ErrorKind::InvalidInput);
  EXPECT_TRUE(written().empty());
}

TEST_F(UdpStackTest, EmptyWritesSendNothingAndFailedWritesSayWhy) {
  start();
  StackUdpStream s = first_flow("q");
  auto empty = await(s.write({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  EXPECT_TRUE(written().empty());
  dev->close_input();  // the stack ends: nothing can reach the application any more
  run();
  auto late = await(s.write(view("late")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), zq::ErrorKind::UnexpectedEof);
  EXPECT_EQ(late.error().text(), "channel closed");
}

TEST_F(UdpStackTest, AnMtuWithoutRoomForPayloadFailsWritesWithWriteZero) {
  struct Case {
    const char* app;
    const char* remote;
    std::uint16_t mtu;  // just the IP and UDP headers
  };
  for (const Case& c : {Case{"10.0.0.2", "10.0.0.1", 28}, Case{"fd00::2", "fd00::1", 48}}) {
    app = addr(c.app, 5000);
    dns = addr(c.remote, 6000);
    cfg.refuse_ipv6 = false;
    cfg.mtu = c.mtu;
    dev = std::make_shared<MemoryDevice>();
    start();
    StackUdpStream s = first_flow("");
    auto r = await(s.write(view("x")));
    ASSERT_FALSE(r) << c.app;
    EXPECT_EQ(r.error().kind(), zq::ErrorKind::WriteZero) << c.app;
    EXPECT_TRUE(written().empty()) << c.app;
    dev->close_input();
    run();
  }
}

TEST_F(UdpStackTest, IdleFlowTimesOutEvenWithADatagramWaiting) {
  start();
  StackUdpStream s = first_flow("q");
  EXPECT_EQ(read(s), "q");
  advance(std::chrono::seconds(60));
  inject(test::udp_packet(app, dns, "late"));
  EXPECT_EQ(read(s), "error: UDP session timed out");

  // A waiting read ends at the deadline.
  StackUdpStream other = [&] {
    app.port = 7000;
    return first_flow("x");
  }();
  EXPECT_EQ(read(other), "x");
  auto body5 = [&]() -> boost::asio::awaitable<zq::Result<std::size_t>> {
    std::uint8_t buf[8];
    co_return co_await other.read(buf);
  };
  auto t = spawn(ctx, body5());
  advance(std::chrono::seconds(59));
  EXPECT_FALSE(t.ready());
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(t.ready());
  EXPECT_EQ(t->error().kind(), zq::ErrorKind::TimedOut);
}

TEST_F(UdpStackTest, ReleaseEndsTheSessionAndTheKeyStartsAnew) {
  start();
  {
    StackUdpStream s = first_flow("a");
    EXPECT_EQ(stack->session_count(), 1u);
  }
  EXPECT_EQ(stack->session_count(), 0u);
  StackUdpStream s = first_flow("b");
  EXPECT_EQ(read(s), "b");
}

TEST_F(UdpStackTest, SlowReaderLosesNewDatagramsNotMemory) {
  start();
  StackUdpStream s = first_flow("first");
  for (int i = 0; i < 1000; ++i) dev->inject(test::udp_packet(app, dns, std::to_string(i)));
  run();
  EXPECT_EQ(read(s), "first");
  int got = 0;
  std::string last;
  for (;;) {
    auto body6 = [&]() -> boost::asio::awaitable<std::string> {
      std::uint8_t buf[16];
      auto r = co_await s.read(buf);
      co_return std::string(buf, buf + r.value());
    };
    auto t = spawn(ctx, body6());
    run();
    if (!t.ready()) break;
    last = *t;
    ++got;
  }
  EXPECT_EQ(got, 256);
  EXPECT_EQ(last, "255");
  dev->close_input();
  run();
}

// ---- threads

// The engine drops each new flow's stream at once (as it does while the tunnel backs off), on
// either of its two threads while the stack goes on with the next packet on its own strand.
boost::asio::awaitable<void> drop_every_stream(NetStack& stack, boost::asio::io_context& ctx,
                                               std::atomic<int>& dropped) {
  for (;;) {
    auto next = co_await stack.accept();
    if (!next) co_return;
    boost::asio::post(ctx, [stream = std::move(*next), &dropped]() mutable {
      { auto gone = std::move(stream); }
      dropped.fetch_add(1);
    });
  }
}

TEST(StackThreads, FlowsTheEngineDropsAtOnceLeaveNoSessionBehind) {
  constexpr int FLOWS = 20000;  // of each protocol
  boost::asio::io_context ctx;
  auto dev = std::make_shared<MemoryDevice>();
  dev->set_write_hook([](zq::ByteView) {});
  auto stack_strand = boost::asio::make_strand(ctx);
  NetStack stack(stack_strand, NetStackConfig{}, dev);
  std::atomic<int> dropped{0};
  boost::asio::co_spawn(boost::asio::make_strand(ctx), drop_every_stream(stack, ctx, dropped),
                        boost::asio::detached);
  const SocketAddress server = addr("93.184.216.34", 443);
  for (int i = 0; i < FLOWS; ++i) {
    const SocketAddress app{
        IpAddress::parse(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255)), 40000};
    dev->inject(test::udp_packet(app, server, "q"));
    TcpPeer peer(app, server);
    dev->inject(peer.syn());
  }
  auto work = boost::asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ctx.run(); });

  for (int i = 0; i < 6000 && dropped.load() < 2 * FLOWS; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dropped.load(), 2 * FLOWS);
  // Whatever the stack still did for the last flow is done once its strand runs this.
  std::promise<std::size_t> left;
  boost::asio::post(stack_strand, [&] { left.set_value(stack.session_count()); });
  EXPECT_EQ(left.get_future().get(), 0u);

  dev->close_input();
  work.reset();
  for (auto& t : threads) t.join();
}

TEST(StackLifetime, AStackWhoseContextGoesAwayReleasesItsDeviceAndSessions) {
  // What an engine stop does: the run time is destroyed while the device loop waits and a closed
  // flow still waits in the table (TIME-WAIT). The device must go with the context, or the
  // adapter reader behind it would wait for ever.
  std::weak_ptr<MemoryDevice> device_left;
  zq::rt::ManualClock clock;  // outlives the context, whose destruction releases the flows
  {
    boost::asio::io_context ctx;
    auto dev = std::make_shared<MemoryDevice>();
    device_left = dev;
    std::optional<NetStack> stack(std::in_place, ctx.get_executor(), NetStackConfig{}, dev, clock);
    TcpPeer peer{addr("10.0.0.2", 40000), addr("93.184.216.34", 80)};
    dev->inject(peer.syn());
    zq::rt::run_until_idle(ctx);
    auto accepted = spawn(ctx, stack->accept());
    zq::rt::run_until_idle(ctx);
    ASSERT_TRUE(accepted.ready() && *accepted);
    auto stream = std::get<StackTcpStream>(std::move(**accepted));
    dev->inject(peer.segment(ACK));
    zq::rt::run_until_idle(ctx);
    // The engine closes first; once both FINs are acknowledged the flow waits in TIME-WAIT.
    auto closing = spawn(ctx, [](StackTcpStream s) -> boost::asio::awaitable<zq::Status> {
      co_return co_await s.shutdown();
    }(std::move(stream)));
    zq::rt::run_until_idle(ctx);
    auto written = test::parse_all(dev->take_written());
    peer.take(written);
    dev->inject(peer.segment(FIN | ACK));
    zq::rt::run_until_idle(ctx);
    EXPECT_EQ(stack->session_count(), 1u);
    dev.reset();
    stack.reset();
  }
  EXPECT_TRUE(device_left.expired());
}

}  // namespace
}  // namespace rivlet
