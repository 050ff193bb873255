// The TCP control block driven directly: segments and time in, replies out.

#include <gtest/gtest.h>

#include "rivlet/log.hpp"
#include "rivlet/tcb.hpp"
#include "runtime/log.hpp"

namespace rivlet {
namespace {

namespace fl = wire::tcp_flags;

// An owning copy of one Reply, so a test can look at options and payload after send() has
// returned.
struct Sent {
  std::uint32_t seq, ack;
  std::uint16_t flags, window;
  std::vector<std::uint16_t> mss;
  std::string payload;
  std::uint16_t segment_size = 0;
};

struct Recorder : ReplySink {
  std::vector<Sent> sent;
  // With the default 0 each reply carries at most one segment.
  std::size_t per_reply = 0;  // a device that segments takes this much payload in one reply
  void send(const Reply& r) override {
    sent.push_back({r.seq,
                    r.ack,
                    r.flags,
                    r.window,
                    {r.mss_options.begin(), r.mss_options.end()},
                    std::string(r.payload.begin(), r.payload.end()),
                    r.segment_size});
  }
  std::size_t payload_per_reply() const override { return per_reply; }
  // Expects exactly one reply since the list was last cleared, and empties it for the next step.
  // The check is not fatal: with no reply the caller gets a default Sent, so the test goes on and
  // its own expectations fail too.
  Sent take_one() {
    EXPECT_EQ(sent.size(), 1u);
    Sent s = sent.empty() ? Sent{} : sent.front();
    sent.clear();
    return s;
  }
};

// ISS is our first sequence number and IRS the peer's. A SYN takes up one number, so data starts
// at 1001 from us and at 5001 from the peer.
constexpr std::uint32_t ISS = 1000;
constexpr std::uint32_t IRS = 5000;

// Borrows the string's memory: the string has to outlive the call the view is passed to.
zq::ByteView bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Plays the peer, the application and the clock around one Tcb. Time stands still unless a test
// moves `now`, so deadlines can be checked to the millisecond. The members cfg, key, iss and irs
// are read when syn_received() builds the block, so a test changes them before that. Everything is
// public because the closing-state setups further down work on a TcbTest from outside.
class TcbTest : public ::testing::Test {
 public:
  TcpConfig cfg;
  SessionKey key{
      {IpAddress::parse("10.0.0.2"), 40000}, {IpAddress::parse("93.184.216.34"), 80}, true};
  Instant now = Instant{} + std::chrono::hours(1);
  std::unique_ptr<Tcb> tcb;
  Recorder out;
  std::uint32_t iss = ISS;
  std::uint32_t irs = IRS;
  std::uint32_t peer_seq = 0;  // next sequence number the peer sends

  void syn_received(std::optional<std::uint16_t> peer_mss = 1460, std::uint16_t window = 64240) {
    // Builds a fresh block each time, so one test can run several connections in turn. The clock
    // and the replies already recorded carry over.
    tcb = std::make_unique<Tcb>(key, Segment{irs, 0, fl::SYN, window, peer_mss, {}}, iss, 1500, cfg,
                                now);
    tcb->open(now, out);
    peer_seq = irs + 1;
  }
  void established(std::uint16_t window = 64240) {
    syn_received(1460, window);
    // Drops the SYN|ACK, and below the handshake's events, so that a test sees just what its own
    // steps cause.
    out.sent.clear();
    seg(fl::ACK, "", iss + 1, window);
    ASSERT_EQ(tcb->state(), TcpState::Established);
    tcb->take_events();
  }
  // The peer sends a segment from peer_seq on, acknowledging `ack` (default: all we sent).
  void seg(std::uint16_t flags, const std::string& data = "", std::optional<std::uint32_t> ack = {},
           std::uint16_t window = 64240) {
    seg_at(peer_seq, flags, data, ack, window);
    // Data and FIN take up sequence numbers: "last words" with FIN moves peer_seq by 10 + 1. It
    // moves even when the block refuses the data, so a test that goes on after a refusal has to
    // set it back.
    peer_seq += static_cast<std::uint32_t>(data.size()) + ((flags & fl::FIN) ? 1 : 0);
  }
  void seg_at(std::uint32_t seq, std::uint16_t flags, const std::string& data,
              std::optional<std::uint32_t> ack = {}, std::uint16_t window = 64240) {
    // Without an explicit ack this acknowledges everything sent so far, a FIN included. peer_seq
    // stays as it is, which lets tests repeat old data or leave gaps.
    tcb->on_segment(
        Segment{seq, ack.value_or(tcb->seq()), flags, window, std::nullopt, bytes(data)}, now, out);
  }
  // Moves the clock on, running every deadline that falls within.
  void advance(Duration d) {
    const Instant end = now + d;
    // The deadline is asked for again after each run, because on_timer() may set a new one that
    // also falls before `end`. A deadline exactly at `end` still runs.
    while (auto at = tcb->poll_at()) {
      if (*at > end) break;
      // An overdue deadline must not turn the clock back.
      now = std::max(now, *at);
      tcb->on_timer(now, out);
    }
    now = end;
  }
  zq::Result<std::size_t> write(const std::string& s) { return tcb->send(bytes(s), now, out); }
  zq::Result<bool> shut() { return tcb->shutdown(now, out); }
  // Collects what can be read now. It stops alike at an error, at the end of the stream and when
  // nothing is waiting; read_status() tells these apart.
  std::string read_all() {
    std::string got;
    char buf[700];
    for (;;) {
      auto r = tcb->recv({reinterpret_cast<std::uint8_t*>(buf), sizeof buf}, now, out);
      // WOULD_BLOCK comes back as a byte count, so it has to be caught before it is used as a
      // length.
      if (!r || *r == 0 || *r == Tcb::WOULD_BLOCK) break;
      got.append(buf, *r);
    }
    return got;
  }
  // Makes one read and returns its outcome. Up to 64 bytes that were waiting are consumed and
  // thrown away.
  zq::Result<std::size_t> read_status() {
    std::uint8_t buf[64];
    return tcb->recv(buf, now, out);
  }
};

// ---- sequence numbers

TEST(SeqNum, ComparesWithWrapAround) {
  struct Case {
    std::uint32_t a, b;
    bool before, after;
  };
  // Order follows from the distance a - b modulo 2^32. For 0 and 0xFFFFFFFF that is 1, so 0 comes
  // after. The table puts the border between 0x7FFFFFFE, still "after", and 0x7FFFFFFF, already
  // "before"; equal numbers are neither.
  const Case cases[] = {
      {1, 1, false, false},         {2, 1, false, true},
      {1, 2, true, false},          {0, 0xFFFFFFFF, false, true},  // across the wrap
      {0x7FFFFFFE, 0, false, true},                                // the furthest "after"
      {0x7FFFFFFF, 0, true, false},                                // one more is already "before"
      {0x80000000, 0, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seq_before(c.a, c.b), c.before) << c.a << " " << c.b;
    EXPECT_EQ(seq_after(c.a, c.b), c.after) << c.a << " " << c.b;
  }
  EXPECT_EQ(seq_debug(42), "SeqNum(42)");
}

TEST(DurationDebug, WritesTheLargestWholeUnitWithoutTrailingZeros) {
  using namespace std::chrono;
  EXPECT_EQ(duration_debug(seconds(2)), "2s");
  EXPECT_EQ(duration_debug(milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_debug(milliseconds(500)), "500ms");
  EXPECT_EQ(duration_debug(microseconds(250)), "250\u00b5s");
  // One nanosecond past a second needs all nine decimals. Zeros inside the fraction stay; those at
  // its end go, as in "1.5s".
  EXPECT_EQ(duration_debug(nanoseconds(1000000001)), "1.000000001s");
  EXPECT_EQ(duration_debug(nanoseconds(7)), "7ns");
}

// ---- handshake

TEST_F(TcbTest, AnswersSynWithSynAckCarryingAnMssOption) {
  syn_received();
  const Sent s = out.take_one();
  EXPECT_EQ(s.flags, fl::SYN | fl::ACK);
  EXPECT_EQ(s.seq, ISS);
  EXPECT_EQ(s.ack, IRS + 1);
  // This is our own receive window; the peer offered 64240.
  EXPECT_EQ(s.window, 16384);
  // 1500 bytes of MTU less 20 for the IPv4 header and 20 for the TCP header.
  EXPECT_EQ(s.mss, std::vector<std::uint16_t>{1460});
  EXPECT_EQ(tcb->state(), TcpState::SynReceived);

  seg(fl::ACK);
  EXPECT_EQ(tcb->state(), TcpState::Established);
  // The ACK that completes the handshake gets no reply; answering it could set off an exchange of
  // bare ACKs.
  EXPECT_TRUE(out.sent.empty());
}

TEST_F(TcbTest, MssOptionFollowsTheAddressFamilyAndTheSettings) {
  key.src.ip = IpAddress::parse("fd00::2");
  key.dst.ip = IpAddress::parse("2001:db8::1");
  syn_received();
  // The IPv6 header is 20 bytes longer than the IPv4 one, hence 1440. The peer still announces
  // 1460, so the option does not echo the peer's value.
  EXPECT_EQ(out.take_one().mss, std::vector<std::uint16_t>{1440});

  // A configured list replaces the computed value, and its entries go out in the given order.
  cfg.options = std::vector<std::uint16_t>{1400, 1300};
  syn_received();
  EXPECT_EQ(out.take_one().mss, (std::vector<std::uint16_t>{1400, 1300}));
}

TEST_F(TcbTest, ResendsSynAckWhenThePeerRepeatsItsSynOrStaysSilent) {
  syn_received();
  out.sent.clear();
  // The same sequence number as the first SYN, so this is a repeat and is answered without waiting
  // for the timer.
  tcb->on_segment(Segment{IRS, 0, fl::SYN, 64240, 1460, {}}, now, out);
  EXPECT_EQ(out.take_one().flags, fl::SYN | fl::ACK);
  // The clock has not moved since open(), so the resend is due at exactly 1000 ms: nothing at 999,
  // one SYN|ACK a millisecond later.
  advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(out.sent.empty());
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(out.take_one().flags, fl::SYN | fl::ACK);
  // Our SYN is acknowledged by 1001 and nothing else. 1007 must not complete the handshake, while
  // the correct ACK afterwards still does.
  seg(fl::ACK, "", ISS + 7);  // acknowledges nothing we sent
  EXPECT_EQ(tcb->state(), TcpState::SynReceived);
  seg(fl::ACK);
  EXPECT_EQ(tcb->state(), TcpState::Established);
}

TEST_F(TcbTest, DataWithTheHandshakeAckIsDelivered) {
  syn_received();
  out.sent.clear();
  seg(fl::ACK | fl::PSH, "GET /");
  EXPECT_EQ(tcb->state(), TcpState::Established);
  // One segment both completes the handshake and carries data, so its five bytes must be taken
  // after the state change: 5001 + 5 = 5006.
  EXPECT_EQ(out.take_one().ack, IRS + 1 + 5);
  EXPECT_EQ(read_all(), "GET /");
}

// ---- receiving

TEST_F(TcbTest, DeliversInOrderDataAndAcknowledgesEachSegment) {
  established();
  seg(fl::ACK, "hello ");
  seg(fl::ACK | fl::PSH | fl::ECE, "world");  // ECN and PSH bits do not change how data is taken
  ASSERT_EQ(out.sent.size(), 2u);
  EXPECT_EQ(out.sent[1].ack, IRS + 1 + 11);
  EXPECT_EQ(out.sent[1].flags, fl::ACK);
  // Eleven unread bytes in order do not shrink the window; a far larger backlog has to build up
  // first, as the slow-reader test shows.
  EXPECT_EQ(out.sent[1].window, 16384);
  EXPECT_EQ(read_all(), "hello world");
  // The stream is open but empty. A 0 here would mean that the peer had ended it.
  EXPECT_EQ(read_status().value(), Tcb::WOULD_BLOCK);
}

TEST_F(TcbTest, DeferredAcksCoverInOrderDataOnceButAnswerGapsDuplicatesAndFinAtOnce) {
  established();
  const std::uint32_t first = peer_seq;
  // The trailing `true` lets the block hold its ACK back until flush_ack(). Sequence numbers are
  // given by hand, and peer_seq stays at `first` throughout.
  const auto deferred = [&](std::uint32_t seq, std::uint16_t flags, const std::string& data) {
    tcb->on_segment(Segment{seq, tcb->seq(), flags, 64240, std::nullopt, bytes(data)}, now, out,
                    true);
  };
  deferred(first, fl::ACK, "abc");
  deferred(first + 3, fl::ACK | fl::PSH, "def");
  EXPECT_TRUE(out.sent.empty());
  EXPECT_TRUE(tcb->ack_owed());
  EXPECT_EQ(read_all(), "abcdef");  // the data is the reader's at once
  tcb->flush_ack(out);
  const Sent ack = out.take_one();
  EXPECT_EQ(ack.ack, first + 6);
  // The window is full again because the data was read before the flush.
  EXPECT_EQ(ack.window, 16384);
  tcb->flush_ack(out);  // owed once only
  EXPECT_TRUE(out.sent.empty());

  deferred(first + 9, fl::ACK, "jkl");  // a gap: the duplicate ACK goes out now
  EXPECT_EQ(out.take_one().ack, first + 6);
  deferred(first + 6, fl::ACK, "ghi");  // fills it: acknowledged now as well
  // "ghi" moves the ACK by three and releases the held "jkl" for three more: 6 + 3 + 3 = 12.
  EXPECT_EQ(out.take_one().ack, first + 12);
  deferred(first, fl::ACK, "abc");  // old data
  EXPECT_EQ(out.take_one().ack, first + 12);

  deferred(first + 12, fl::ACK, "mn");
  ASSERT_TRUE(write("x").value() == 1);  // any segment we send carries the owed ACK
  EXPECT_EQ(out.take_one().ack, first + 14);
  EXPECT_FALSE(tcb->ack_owed());

  deferred(first + 14, fl::ACK | fl::FIN, "o");  // the peer's FIN is answered at once
  // One data byte and one number for the FIN: 14 + 1 + 1 = 16.
  EXPECT_EQ(out.take_one().ack, first + 16);
  EXPECT_EQ(tcb->state(), TcpState::CloseWait);
}

TEST_F(TcbTest, HoldsOutOfOrderDataUntilTheGapIsFilled) {
  established();
  const std::uint32_t first = peer_seq;
  seg_at(first + 3, fl::ACK | fl::PSH, "def");  // PSH|ACK out of order is kept as well
  seg_at(first + 6, fl::ACK, "ghi");
  ASSERT_EQ(out.sent.size(), 2u);
  EXPECT_EQ(out.sent[1].ack, first);  // duplicate ACKs tell the peer what is missing
  EXPECT_EQ(tcb->out_of_order_bytes(), 6u);
  // The held bytes must stay hidden from the reader, or it would get "def" before "abc".
  EXPECT_EQ(read_status().value(), Tcb::WOULD_BLOCK);
  seg_at(first, fl::ACK, "abc");
  // Three bytes arrive but the ACK moves by nine, since filling the gap joins both held segments
  // to the stream.
  EXPECT_EQ(out.sent.back().ack, first + 9);
  EXPECT_EQ(read_all(), "abcdefghi");
}

TEST_F(TcbTest, TrimsDataAlreadyReceivedAndAnswersOldSegmentsAndKeepAlives) {
  established();
  const std::uint32_t first = peer_seq;
  seg(fl::ACK, "abcd");
  out.sent.clear();
  // The segment covers first + 2 to first + 5, and the first four bytes are already in. Delivering
  // it whole would repeat "cd".
  seg_at(first + 2, fl::ACK, "cdef");  // overlaps: only "ef" is new
  EXPECT_EQ(out.take_one().ack, first + 6);
  seg_at(first, fl::ACK, "abcd");  // entirely old
  EXPECT_EQ(out.take_one().ack, first + 6);
  seg_at(first + 5, fl::ACK, "");  // keep-alive: one below what we expect
  EXPECT_EQ(out.take_one().ack, first + 6);
  seg_at(first + 5, fl::ACK, "f");  // keep-alive with its one garbage byte
  EXPECT_EQ(out.take_one().ack, first + 6);
  // The repeats and the garbage byte left no trace in the stream.
  EXPECT_EQ(read_all(), "abcdef");
}

TEST_F(TcbTest, AdvertisedWindowShrinksWithHeldDataButNotBelowTheMtu) {
  established();
  EXPECT_EQ(tcb->advertised_window(), 16384);
  // Starting 1000 past the expected byte leaves a gap, so these bytes are held rather than
  // delivered, and held bytes come off the window.
  seg_at(peer_seq + 1000, fl::ACK, std::string(1000, 'x'));
  EXPECT_EQ(out.take_one().window, 16384 - 1000);
  // With 15500 bytes sent beyond the gap, 16384 - 15500 would leave 884, less than one full
  // packet. The window stops at 1500, so the peer can still send the missing data.
  seg_at(peer_seq + 2000, fl::ACK, std::string(14500, 'y'));
  EXPECT_EQ(out.take_one().window, 1500);
}

// A reader that stops reading closes the window instead of letting memory grow; reading opens
// it again with a window update.
TEST_F(TcbTest, SlowReaderClosesTheWindowAndReadingReopensIt) {
  established();
  const std::string chunk(1460, 'z');
  std::size_t accepted = 0;
  // The count is a stop for the case that the window never closes: 200 chunks are 292000 bytes,
  // far more than should be accepted.
  for (int i = 0; i < 200 && tcb->advertised_window() > 0; ++i) {
    const std::uint32_t before = tcb->ack();
    seg(fl::ACK, chunk);
    accepted += tcb->ack() - before;
    // The next chunk must start at the first byte not taken; otherwise it would leave a gap and
    // count as out of order.
    if (tcb->ack() - before < chunk.size()) peer_seq = tcb->ack();  // the rest was cut off
  }
  EXPECT_EQ(tcb->advertised_window(), 0);
  // 81920 bytes in all, which is 56 whole chunks and 160 bytes of another.
  EXPECT_EQ(accepted, 16384u + 65536u);
  const std::uint32_t ack = tcb->ack();
  seg(fl::ACK, "beyond the window");
  // A segment sent into a closed window is answered, so the peer learns that the window is 0, but
  // the ACK does not move.
  EXPECT_EQ(tcb->ack(), ack);
  EXPECT_EQ(out.sent.back().window, 0);
  out.sent.clear();

  std::uint8_t buf[4000];
  ASSERT_EQ(tcb->recv(buf, now, out).value(), 4000u);
  // Reading has to send this by itself. The peer may be silent while the window is closed, and no
  // incoming segment would then bring it the news.
  ASSERT_EQ(out.sent.size(), 1u);  // window update
  // Room for at least one full segment, so the peer is not led into sending tiny ones.
  EXPECT_GE(out.sent[0].window, 1460);
}

// ---- sending

TEST_F(TcbTest, WriteSendsWhatTheWindowAllowsInMssSegments) {
  established();
  ASSERT_EQ(write(std::string(4000, 'a')).value(), 4000u);
  // 4000 bytes make 1460 + 1460 + 1080. The short tail goes out at once instead of waiting for
  // more data or an ACK.
  ASSERT_EQ(out.sent.size(), 3u);
  EXPECT_EQ(out.sent[0].payload.size(), 1460u);
  EXPECT_EQ(out.sent[0].seq, ISS + 1);
  EXPECT_EQ(out.sent[0].flags, fl::ACK | fl::PSH);
  EXPECT_EQ(out.sent[1].seq, ISS + 1 + 1460);
  EXPECT_EQ(out.sent[2].payload.size(), 1080u);
  EXPECT_EQ(tcb->bytes_in_flight(), 4000u);
}

TEST_F(TcbTest, ADeviceThatSegmentsGetsWholeSegmentsInOneReplyAndTheRestAlone) {
  established();
  // 5080 bytes hold three segments of 1460, which is 4380, with 700 to spare. The spare room stays
  // unused, since a reply for cutting carries whole segments.
  out.per_reply = 3 * 1460 + 700;  // room for three whole segments
  // The change from 'a' to 'b' falls inside the second segment, so comparing payloads also shows
  // that no byte is lost, repeated or moved where the replies are cut.
  const std::string data = std::string(2000, 'a') + std::string(3000, 'b');
  ASSERT_EQ(write(data).value(), 5000u);
  ASSERT_EQ(out.sent.size(), 2u);
  EXPECT_EQ(out.sent[0].seq, ISS + 1);
  EXPECT_EQ(out.sent[0].segment_size, 1460u);
  EXPECT_EQ(out.sent[0].payload, data.substr(0, 3 * 1460));
  EXPECT_EQ(out.sent[1].seq, ISS + 1 + 3 * 1460);
  EXPECT_EQ(out.sent[1].segment_size, 0u);  // one segment: nothing to cut
  // 5000 - 4380 = 620 bytes remain.
  EXPECT_EQ(out.sent[1].payload, data.substr(3 * 1460));
  EXPECT_EQ(tcb->seq(), ISS + 1 + 5000);

  // A resend is one segment, as before.
  out.sent.clear();
  // No ACK has arrived, so the first timeout resends from the oldest byte. It takes 1460 bytes
  // although the first reply carried 4380.
  advance(cfg.initial_rto);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].segment_size, 0u);
  EXPECT_EQ(out.sent[0].payload, data.substr(0, 1460));
}

TEST_F(TcbTest, SegmentsNeverExceedThePeersMss) {
  syn_received(500);
  seg(fl::ACK);
  out.sent.clear();
  ASSERT_EQ(write(std::string(1200, 'a')).value(), 1200u);
  // 500 + 500 + 200: the peer's 500 wins over the 1460 our own MTU would allow.
  ASSERT_EQ(out.sent.size(), 3u);
  EXPECT_EQ(out.sent[0].payload.size(), 500u);
}

TEST_F(TcbTest, FullSendWindowMakesTheWriterWaitUntilAnAck) {
  established();
  // The peer's window of 64240 would take all 20000 bytes, so the limit is ours. The count tells
  // the writer how much of its data was accepted.
  ASSERT_EQ(write(std::string(20000, 'a')).value(), 16384u);  // send_buffer_size caps the window
  out.sent.clear();
  // Taking nothing is not an error: the writer keeps its data and tries again after a WRITABLE
  // event.
  EXPECT_EQ(write("more").value(), 0u);
  EXPECT_TRUE(out.sent.empty());
  // The ACK frees 1000 bytes, less than one segment of 1460. The writer is woken all the same, and
  // its write takes nothing.
  seg(fl::ACK, "", ISS + 1 + 1000);  // less than a segment of room: still wait
  EXPECT_TRUE(tcb->take_events() & tcb_events::WRITABLE);
  EXPECT_EQ(write(std::string(2000, 'b')).value(), 0u);
  seg(fl::ACK, "", ISS + 1 + 4000);
  // 16384 - 12384 still in flight leaves 4000. Once at least one segment fits, the write uses all
  // the room, a short last segment included.
  EXPECT_EQ(write(std::string(5000, 'b')).value(), 4000u);
  // Acknowledging part of a segment keeps only the unacknowledged tail in flight.
  seg(fl::ACK, "", ISS + 1 + 16384 + 100);
  EXPECT_EQ(tcb->bytes_in_flight(), 4000u - 100u);
}

TEST_F(TcbTest, ZeroWindowIsProbedUntilThePeerOpensIt) {
  established(0);
  // Nothing was accepted, so no data is in flight whose resend could find out that the window has
  // opened. The probe timer has to do that.
  EXPECT_EQ(write("data").value(), 0u);
  advance(std::chrono::milliseconds(1000));
  Sent probe = out.take_one();
  EXPECT_EQ(probe.seq, ISS);  // one below the next byte: the peer answers with its window
  EXPECT_TRUE(probe.payload.empty());
  // The second wait is twice the first, counted from the first probe.
  advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(out.take_one().seq, ISS);
  seg(fl::ACK, "", {}, 8000);  // window update
  EXPECT_TRUE(tcb->take_events() & tcb_events::WRITABLE);
  EXPECT_EQ(write("data").value(), 4u);
  // Acknowledges "data", so the quiet 30 seconds below can be broken neither by a resend nor by a
  // probe.
  seg(fl::ACK);
  out.sent.clear();
  advance(std::chrono::seconds(30));
  EXPECT_TRUE(out.sent.empty()) << "no probes once open";
}

// ---- retransmission

TEST_F(TcbTest, ResendsUnacknowledgedDataWithBackoffThenResets) {
  established();
  ASSERT_EQ(write("payload").value(), 7u);
  out.sent.clear();
  advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(out.sent.empty());
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(out.take_one().payload, "payload");
  // Each wait doubles: resends go out 1, 3 and 7 seconds after the write, and the reset follows at
  // 15.
  advance(std::chrono::seconds(2));
  EXPECT_EQ(out.take_one().seq, ISS + 1);
  advance(std::chrono::seconds(4));
  EXPECT_EQ(out.take_one().payload, "payload");
  advance(std::chrono::seconds(8));
  EXPECT_EQ(out.take_one().flags, fl::RST | fl::ACK);
  EXPECT_TRUE(tcb->closed());
  auto r = read_status();
  ASSERT_FALSE(r);
  // Unacknowledged data ends in TimedOut, while a FIN that is never acknowledged ends in
  // ConnectionReset.
  EXPECT_EQ(r.error().kind(), zq::ErrorKind::TimedOut);
}

TEST_F(TcbTest, ResendsAfterPartialAcknowledgementFromTheAckOn) {
  established();
  ASSERT_EQ(write(std::string(3000, 'a')).value(), 3000u);
  // The ACK falls inside the first segment, which covered bytes 0 to 1459.
  seg(fl::ACK, "", ISS + 1 + 700);
  out.sent.clear();
  advance(std::chrono::seconds(1));
  const Sent s = out.take_one();
  EXPECT_EQ(s.seq, ISS + 1 + 700);
  // The resend is cut anew from byte 700 on, a full 1460 bytes across the old segment border.
  // Replaying the original packets would send 700 acknowledged bytes again.
  EXPECT_EQ(s.payload.size(), 1460u);
}

TEST_F(TcbTest, ThirdDuplicateAckResendsAndPartialAcksFillTheNextHole) {
  established();
  ASSERT_EQ(write(std::string(5000, 'a')).value(), 5000u);
  out.sent.clear();
  // Each of these repeats the number already acknowledged while data is in flight. The clock does
  // not move in this test, so no resend here can come from the timer.
  seg(fl::ACK, "", ISS + 1);
  seg(fl::ACK, "", ISS + 1);
  EXPECT_TRUE(out.sent.empty());
  seg(fl::ACK, "", ISS + 1);
  EXPECT_EQ(out.take_one().seq, ISS + 1);
  seg(fl::ACK, "", ISS + 1);  // a fourth one does not resend again
  EXPECT_TRUE(out.sent.empty());
  // 2920 bytes are two segments, still short of 5000, so the third is missing too. It is resent
  // without waiting for three more duplicates.
  seg(fl::ACK, "", ISS + 1 + 2920);  // the resend filled one hole; the next follows at once
  EXPECT_EQ(out.take_one().seq, ISS + 1 + 2920);
}

TEST_F(TcbTest, SequenceNumbersWrapAroundInBothDirections) {
  // Our data starts at 0xFFFFFFF1 and wraps after 15 bytes; the peer's starts at 0xFFFFFFFB and
  // wraps after 5. A plain `<` on the numbers would misjudge both.
  iss = 0xFFFFFFF0;
  irs = 0xFFFFFFFA;
  established();
  seg_at(peer_seq + 4, fl::ACK, "efghijkl");  // out of order across the wrap
  seg(fl::ACK, "abcd");
  EXPECT_EQ(read_all(), "abcdefghijkl");
  // The unsigned sum wraps to 7.
  EXPECT_EQ(tcb->ack(), 0xFFFFFFFAu + 1 + 12);
  ASSERT_EQ(write(std::string(40, 'x')).value(), 40u);
  seg(fl::ACK, "", 0xFFFFFFF0u + 1 + 30);
  EXPECT_EQ(tcb->bytes_in_flight(), 10u);
  // 0xFFFFFFF0 + 31 wraps to 15, the number after the thirtieth byte.
  EXPECT_EQ(tcb->snd_una(), 0xFu);
}

// ---- closing

TEST_F(TcbTest, PeerFinLeavesOurSideOpenUntilShutdown) {
  established();
  seg(fl::ACK | fl::PSH, "request");
  seg(fl::FIN | fl::ACK);
  EXPECT_EQ(tcb->state(), TcpState::CloseWait);
  EXPECT_EQ(out.sent.back().flags, fl::ACK);
  // seg() has already counted the FIN, so peer_seq is one past it.
  EXPECT_EQ(out.sent.back().ack, peer_seq);
  EXPECT_EQ(read_all(), "request");
  EXPECT_EQ(read_status().value(), 0u);  // end of stream

  // A half-closed peer still gets the answer.
  ASSERT_EQ(write("answer").value(), 6u);
  seg(fl::ACK);
  out.sent.clear();
  // False means the close is under way but our FIN is not acknowledged yet; true follows once the
  // connection is closed.
  EXPECT_FALSE(shut().value());
  const Sent fin = out.take_one();
  EXPECT_EQ(fin.flags, fl::FIN | fl::ACK);
  EXPECT_EQ(fin.seq, ISS + 1 + 6);
  EXPECT_EQ(tcb->state(), TcpState::LastAck);
  // The peer closed first, so the block goes straight from LastAck to closed, with no TimeWait.
  seg(fl::ACK);
  EXPECT_TRUE(tcb->closed());
  EXPECT_TRUE(shut().value());
  EXPECT_FALSE(write("late"));
}

TEST_F(TcbTest, FinCarryingTheLastDataIsTakenWhole) {
  established();
  seg(fl::FIN | fl::PSH | fl::ACK, "last words");
  EXPECT_EQ(tcb->state(), TcpState::CloseWait);
  // The ACK covers ten bytes and the FIN. The state changes at once, yet the data stays readable
  // ahead of the end of stream.
  EXPECT_EQ(out.take_one().ack, peer_seq);
  EXPECT_EQ(read_all(), "last words");
  EXPECT_EQ(read_status().value(), 0u);
}

TEST_F(TcbTest, FinBehindAGapWaitsForTheMissingData) {
  established();
  const std::uint32_t first = peer_seq;
  // The FIN's own number is first + 10. Acting on it now would end the stream with "hello"
  // missing.
  seg_at(first + 5, fl::FIN | fl::ACK, "world");
  EXPECT_EQ(tcb->state(), TcpState::Established);
  EXPECT_EQ(out.take_one().ack, first);
  EXPECT_EQ(read_status().value(), Tcb::WOULD_BLOCK);
  seg_at(first, fl::ACK, "hello");
  EXPECT_EQ(tcb->state(), TcpState::CloseWait);
  // Ten bytes and the held FIN are acknowledged together, and the state changes in the same step.
  EXPECT_EQ(out.take_one().ack, first + 11);
  EXPECT_EQ(read_all(), "helloworld");
  EXPECT_EQ(read_status().value(), 0u);
}

TEST_F(TcbTest, ShutdownWithDataInFlightSendsFinOnceItIsAcknowledged) {
  established();
  ASSERT_EQ(write("bye").value(), 3u);
  out.sent.clear();
  // The FIN waits behind the three unacknowledged bytes, and the state stays Established until it
  // really goes out.
  EXPECT_FALSE(shut().value());
  EXPECT_TRUE(out.sent.empty());
  EXPECT_EQ(tcb->state(), TcpState::Established);
  // This ACK releases the FIN; the application does not have to call shutdown again.
  seg(fl::ACK);
  EXPECT_EQ(out.take_one().flags, fl::FIN | fl::ACK);
  EXPECT_EQ(tcb->state(), TcpState::FinWait1);
  EXPECT_FALSE(write("more"));

  seg(fl::ACK);
  EXPECT_EQ(tcb->state(), TcpState::FinWait2);
  seg(fl::ACK, "peer still talks");
  EXPECT_EQ(read_all(), "peer still talks");
  seg(fl::FIN | fl::ACK);
  EXPECT_EQ(tcb->state(), TcpState::TimeWait);
  EXPECT_EQ(out.sent.back().ack, peer_seq);
  // peer_seq is already past the FIN, so its number is one lower. A peer that repeats it has lost
  // our ACK and would go on repeating without an answer.
  seg_at(peer_seq - 1, fl::FIN | fl::ACK, "");  // resent FIN: answered again
  EXPECT_EQ(out.sent.back().ack, peer_seq);
  // Even with both FINs acknowledged, the shut-down reports completion only after the TimeWait
  // period.
  EXPECT_FALSE(shut().value());
  advance(cfg.time_wait_timeout);
  EXPECT_TRUE(tcb->closed());
  EXPECT_TRUE(shut().value());
}

TEST_F(TcbTest, SimultaneousCloseGoesThroughClosing) {
  established();
  (void)shut();
  // Our FIN is number ISS + 1, so acknowledging it would take ISS + 2. This segment shows that the
  // peer had not seen it yet.
  seg(fl::FIN | fl::ACK, "", ISS + 1);  // the peer's FIN crosses ours
  EXPECT_EQ(tcb->state(), TcpState::Closing);
  seg(fl::ACK);
  EXPECT_EQ(tcb->state(), TcpState::TimeWait);

  established();
  (void)shut();
  seg(fl::FIN | fl::ACK);  // acknowledges our FIN as well
  EXPECT_EQ(tcb->state(), TcpState::TimeWait);
}

// Ways to bring the block into each closing state; our FIN is the last thing sent.
using ClosingState = std::pair<TcpState, std::function<void(TcbTest&)>>;
// These setups start from established(), which builds a new block, so loops can run them one after
// another on one fixture.
const ClosingState FIN_WAIT_1{TcpState::FinWait1, [](TcbTest& t) {
                                t.established();
                                (void)t.shut();
                              }};
const ClosingState FIN_WAIT_2{TcpState::FinWait2, [](TcbTest& t) {
                                FIN_WAIT_1.second(t);
                                t.seg(fl::ACK);
                              }};
const ClosingState CLOSING{TcpState::Closing, [](TcbTest& t) {
                             FIN_WAIT_1.second(t);
                             // snd_una() is the number of our unacknowledged FIN. The default ack
                             // would cover it and lead to TimeWait instead.
                             t.seg(fl::FIN | fl::ACK, "", t.tcb->snd_una());  // crosses our FIN
                           }};
const ClosingState TIME_WAIT{TcpState::TimeWait, [](TcbTest& t) {
                               FIN_WAIT_1.second(t);
                               t.seg(fl::FIN | fl::ACK);
                             }};
const ClosingState CLOSE_WAIT{TcpState::CloseWait, [](TcbTest& t) {
                                t.established();
                                t.seg(fl::FIN | fl::ACK);
                                (void)t.read_status();  // the end of the stream
                              }};
const ClosingState LAST_ACK{TcpState::LastAck, [](TcbTest& t) {
                              CLOSE_WAIT.second(t);
                              (void)t.shut();
                            }};

// Our FIN is resent on the retransmission timer with the data's back-off in every state that
// waits for its acknowledgement. Once the resends are used up the connection is reset: neither
// the reader nor the shut-down may take that for a clean close.
TEST_F(TcbTest, UnacknowledgedFinIsResentWithBackoffThenTheConnectionIsReset) {
  zq::log::Capture logs;
  // The three states in which our FIN is sent but not acknowledged.
  for (const ClosingState& setup : {FIN_WAIT_1, CLOSING, LAST_ACK}) {
    setup.second(*this);
    const std::string name(to_string(setup.first));
    // Checked again here because a fatal failure inside established() leaves just that helper, not
    // this test.
    ASSERT_EQ(tcb->state(), setup.first);
    out.sent.clear();
    // Stepping to 1 ms before each deadline and then onto it fails for a resend that is early as
    // well as for one that is late.
    for (const auto wait : {1s, 2s, 4s}) {
      advance(wait - 1ms);
      EXPECT_TRUE(out.sent.empty()) << name;
      advance(1ms);
      const Sent fin = out.take_one();
      EXPECT_EQ(fin.flags, fl::FIN | fl::ACK) << name;
      EXPECT_EQ(fin.seq, ISS + 1) << name;  // a resent FIN keeps its own sequence number
    }
    // After the third resend one more doubled wait passes before the block gives up, 1 + 2 + 4 + 8
    // = 15 seconds after the FIN.
    advance(8s - 1ms);
    EXPECT_EQ(tcb->state(), setup.first) << name;
    advance(1ms);
    const Sent rst = out.take_one();
    EXPECT_EQ(rst.flags, fl::RST | fl::ACK) << name;
    EXPECT_EQ(rst.seq, ISS + 1) << name;  // what the peer expects next
    EXPECT_TRUE(tcb->closed()) << name;
    auto read = read_status();
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().kind(), zq::ErrorKind::ConnectionReset) << name;
    auto shut_down = shut();
    ASSERT_FALSE(shut_down) << name;
    EXPECT_EQ(shut_down.error().kind(), zq::ErrorKind::ConnectionReset) << name;
  }
  const std::string key_text = "TCP 10.0.0.2:40000 -> 93.184.216.34:80";
  EXPECT_TRUE(logs.contains(
      zq::log::Level::debug,
      key_text + " LastAck: [task_last_ack] timer expired, resending ACK|FIN (retry 3/3)"));
  EXPECT_TRUE(logs.contains(
      zq::log::Level::warn,
      key_text + " LastAck: [task_last_ack] max retries reached, forcibly closing session"));
}

TEST_F(TcbTest, AFinAcknowledgedAfterItsResendClosesCleanly) {
  LAST_ACK.second(*this);
  advance(1s);
  EXPECT_EQ(out.sent.back().flags, fl::FIN | fl::ACK);
  // Both copies of the FIN have the same number, so one ACK settles them, and the timer must then
  // be off.
  seg(fl::ACK);
  EXPECT_TRUE(tcb->closed());
  EXPECT_TRUE(shut().value());
  out.sent.clear();
  advance(30s);
  EXPECT_TRUE(out.sent.empty());
}

// A peer whose window is closed would drop our FIN: it waits, the window is probed for as long
// as the peer answers, and the FIN goes out once the window opens.
TEST_F(TcbTest, FinWaitsForAClosedWindowToOpen) {
  established();
  ASSERT_EQ(write("data").value(), 4u);
  // With the data acknowledged, the closed window is the one thing left that holds the FIN back.
  seg(fl::ACK, "", {}, 0);  // takes the data and closes the window
  out.sent.clear();
  EXPECT_FALSE(shut().value());
  EXPECT_TRUE(out.sent.empty());
  EXPECT_EQ(tcb->state(), TcpState::Established);
  // 50 seconds pass, far more than the 15 after which unanswered resends end in a reset. The
  // peer's answers must keep the connection alive.
  for (int i = 0; i < 5; ++i) {
    advance(10s);
    for (const Sent& probe : out.sent) {
      EXPECT_EQ(probe.flags, fl::ACK);
      EXPECT_EQ(probe.seq, ISS + 4);  // one below the next byte: the peer answers with its window
    }
    if (!out.sent.empty()) seg(fl::ACK, "", {}, 0);  // still closed
    out.sent.clear();
  }
  EXPECT_EQ(tcb->state(), TcpState::Established);
  seg(fl::ACK, "", {}, 1000);
  const Sent fin = out.take_one();
  EXPECT_EQ(fin.flags, fl::FIN | fl::ACK);
  // The data took up 1001 to 1004. The waiting FIN used no number of its own, and the probes did
  // not move the sequence.
  EXPECT_EQ(fin.seq, ISS + 5);
  EXPECT_EQ(tcb->state(), TcpState::FinWait1);
}

// Keep-alive probes (one below the next byte expected, with no byte or one) get an ACK in every
// state in which the peer is still there; a plain ACK gets none.
TEST_F(TcbTest, KeepAlivesAreAnsweredWhileEitherSideCloses) {
  for (const ClosingState& setup : {FIN_WAIT_2, CLOSE_WAIT, LAST_ACK, CLOSING, TIME_WAIT}) {
    setup.second(*this);
    const std::string name(to_string(setup.first));
    out.sent.clear();
    for (const std::string probe : {"", "x"}) {
      // snd_una() acknowledges nothing new. The default ack would cover our FIN and move Closing
      // and LastAck on to another state.
      seg_at(peer_seq - 1, fl::ACK, probe, tcb->snd_una());
      const Sent ack = out.take_one();
      EXPECT_EQ(ack.flags, fl::ACK) << name;
      EXPECT_EQ(ack.ack, peer_seq) << name;
    }
    // The exact number expected and no data: replying to this could make two idle ends answer each
    // other without end.
    seg_at(peer_seq, fl::ACK, "", tcb->snd_una());
    EXPECT_TRUE(out.sent.empty()) << name;
    EXPECT_EQ(tcb->state(), setup.first) << name;
  }
}

// When the stack ends, a reader gets what had arrived and then an error, unless the application
// had ended its data; a shut-down whose FIN was never acknowledged fails.
TEST_F(TcbTest, TheStacksEndCutsOpenStreamsShort) {
  established();
  seg(fl::ACK, "partial");
  out.sent.clear();
  tcb->on_stack_end();
  EXPECT_TRUE(out.sent.empty());
  // Bytes that had arrived are handed out before the error appears on the next read.
  EXPECT_EQ(read_status().value(), 7u);  // "partial"
  auto read = read_status();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), zq::ErrorKind::BrokenPipe);
  EXPECT_EQ(read.error().text(), "channel closed");
  EXPECT_FALSE(shut());

  established();
  seg(fl::FIN | fl::ACK, "whole");
  tcb->on_stack_end();
  // The peer's FIN had arrived, so the reader has the whole stream and gets a normal end, not an
  // error.
  EXPECT_EQ(read_all(), "whole");
  EXPECT_EQ(read_status().value(), 0u);
  // Our own side never finished closing, so the shut-down still fails even though reading ended
  // well.
  auto shut_down = shut();
  ASSERT_FALSE(shut_down);
  EXPECT_EQ(shut_down.error().text(), "channel closed");
}

TEST_F(TcbTest, CloseWaitSendsFinAfterTheUpstreamTimeoutWhenDataStaysUnacknowledged) {
  established();
  seg(fl::FIN | fl::ACK);
  ASSERT_EQ(write("0123456789").value(), 10u);
  (void)shut();
  // The ten bytes are in flight, so the FIN is held back as in Established.
  EXPECT_EQ(tcb->state(), TcpState::CloseWait);
  out.sent.clear();
  advance(cfg.upstream_timeout);
  ASSERT_FALSE(out.sent.empty());
  // Resends of the data may come first within the timeout, so the last reply is checked rather
  // than a single one.
  EXPECT_EQ(out.sent.back().flags, fl::FIN | fl::ACK);
  // The FIN keeps its place after the unacknowledged data, 1001 + 10, so the peer can still put
  // the stream in order.
  EXPECT_EQ(out.sent.back().seq, ISS + 1 + 10);
  EXPECT_EQ(tcb->state(), TcpState::LastAck);
}

TEST_F(TcbTest, ResetClosesEveryStateWithoutAReply) {
  const std::function<void(TcbTest&)> setups[] = {
      [](TcbTest& t) { t.syn_received(); },
      [](TcbTest& t) { t.established(); },
      [](TcbTest& t) {
        t.established();
        t.seg(fl::FIN | fl::ACK);
      },  // CloseWait
      [](TcbTest& t) {
        t.established();
        (void)t.shut();
      },  // FinWait1
      [](TcbTest& t) {
        t.established();
        (void)t.shut();
        t.seg(fl::ACK);
      },  // FinWait2
  };
  for (const auto& setup : setups) {
    setup(*this);
    const TcpState before = tcb->state();
    out.sent.clear();
    // Drops the setup's events; those checked below must come from the reset.
    tcb->take_events();
    // A reset must not be answered, or two ends could go on resetting each other.
    seg(fl::RST);
    EXPECT_TRUE(out.sent.empty()) << to_string(before);
    EXPECT_TRUE(tcb->closed()) << to_string(before);
    // Reader and writer are both woken, since either may be waiting for something that can no
    // longer happen.
    EXPECT_EQ(tcb->take_events() & (tcb_events::READABLE | tcb_events::WRITABLE),
              tcb_events::READABLE | tcb_events::WRITABLE);
    auto r = read_status();
    ASSERT_FALSE(r) << to_string(before);
    EXPECT_EQ(r.error().kind(), zq::ErrorKind::ConnectionReset);
    EXPECT_EQ(write("x").error().text(), "TCP connection closed");
  }
}

TEST_F(TcbTest, IdleConnectionIsResetAndItsReadFailsWithTimedOut) {
  cfg.idle_timeout = std::chrono::seconds(600);
  established();
  seg(fl::ACK, "unread");
  out.sent.clear();
  advance(std::chrono::seconds(599));
  EXPECT_TRUE(out.sent.empty());
  // A read at the deadline fails even with data waiting.
  now += std::chrono::seconds(1);
  // The clock was moved without advance(), so no timer has run. The read itself has to notice the
  // deadline and send the reset.
  auto r = read_status();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), zq::ErrorKind::TimedOut);
  EXPECT_EQ(out.take_one().flags, fl::RST | fl::ACK);
  EXPECT_EQ(write("x").error().text(), "TCP connection closed");
  // The timeout is reported once. Later reads give an end of stream, and "unread" is not
  // delivered.
  EXPECT_EQ(read_status().value(), 0u);
}

TEST_F(TcbTest, IdleDeadlineMovesWithEveryReadAndWrite) {
  established();
  // Each read finds nothing to return, yet it starts the idle count again.
  for (int i = 0; i < 5; ++i) {
    advance(std::chrono::seconds(50));
    (void)read_status();
  }
  EXPECT_FALSE(tcb->closed());
  // Counted from the last read, with no traffic in between, so the limit is reached exactly here.
  advance(cfg.idle_timeout);
  EXPECT_TRUE(tcb->closed());
  EXPECT_EQ(out.sent.back().flags, fl::RST | fl::ACK);
}

TEST_F(TcbTest, ReleaseResetsAnOpenConnectionButLetsAClosingOneRunOut) {
  established();
  out.sent.clear();
  // Nobody is left to read or write, so an open connection is cut off at once and the peer is
  // told.
  tcb->release(now, out);
  EXPECT_EQ(out.take_one().flags, fl::RST | fl::ACK);
  EXPECT_TRUE(tcb->closed());

  established();
  (void)shut();
  // The default ack covers our FIN too, so both directions are finished and a reset would serve no
  // purpose. The TimeWait timer still closes the block after the release.
  seg(fl::FIN | fl::ACK);
  out.sent.clear();
  tcb->release(now, out);
  EXPECT_TRUE(out.sent.empty());
  EXPECT_EQ(tcb->state(), TcpState::TimeWait);
  advance(cfg.time_wait_timeout);
  EXPECT_TRUE(tcb->closed());
}

TEST_F(TcbTest, SynOnAnEstablishedConnectionGetsAChallengeAck) {
  established();
  // The number has nothing to do with the stream. The block must neither start over nor close; its
  // ACK names the byte it really expects, which a peer that has restarted can answer with a reset.
  tcb->on_segment(Segment{12345, 0, fl::SYN, 64240, 1460, {}}, now, out);
  const Sent s = out.take_one();
  EXPECT_EQ(s.flags, fl::ACK);
  EXPECT_EQ(s.ack, IRS + 1);
  EXPECT_EQ(tcb->state(), TcpState::Established);
}

TEST_F(TcbTest, AckOfUnsentDataIsDropped) {
  established();
  // We have sent nothing past the SYN, so ISS + 100 cannot be a true acknowledgement. The data is
  // refused along with it, although its sequence number is the one expected.
  seg(fl::ACK, "data", ISS + 100);
  EXPECT_EQ(out.take_one().ack, IRS + 1);  // answered, data not taken
  EXPECT_EQ(read_status().value(), Tcb::WOULD_BLOCK);
}

}  // namespace
}  // namespace rivlet
