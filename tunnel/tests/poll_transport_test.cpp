/*
 * Tests a polling transport at three levels: the wire helpers as plain functions, PollCore as a
 * set of rules without I/O, and run_poll_transport as a running coroutine. The PollCore tests hand
 * the outcome of a request to finished(), whose result says what to deliver, what to resend and
 * whether to end. The transport tests replace real requests with a scripted requester that records
 * a call in calls_ and stays suspended until the test answers it. The io_context runs only inside
 * idle() and the clock helpers, so a test changes something, lets the transport settle, then
 * checks.
 */
#include "tunnel/poll_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/log.hpp"

namespace zq::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Bytes msg(std::size_t size, std::uint8_t fill = 1) { return Bytes(size, fill); }

PollData data(std::uint64_t seq, std::vector<Bytes> records) {
  return PollData{seq, std::move(records)};
}

// ---- the wire helpers ----

TEST(PollWireTest, SessionIdIs32LowerCaseHexDigits) {
  for (int i = 0; i < 50; ++i) {
    auto id = new_poll_session_id();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  }
  EXPECT_EQ(poll_query("ab", std::nullopt), "p=ab");
  EXPECT_EQ(poll_query("ab", 7), "p=ab&u=7");
}

TEST(PollWireTest, StatusesAndAnswerBodies) {
  // A 200 gives no reply from the status alone, because its meaning is in the body that
  // parse_poll_answer reads. The double dereference below goes through the Result first, then the
  // optional.
  EXPECT_FALSE(poll_reply_for_status(200)->has_value());
  EXPECT_EQ(**poll_reply_for_status(204), PollReply(PollAcked{}));
  EXPECT_EQ(**poll_reply_for_status(404), PollReply(PollNotFound{}));
  EXPECT_EQ(**poll_reply_for_status(410), PollReply(PollGone{}));
  EXPECT_EQ(poll_reply_for_status(502).error(), other_error("poll: http 502"));

  EXPECT_EQ(parse_poll_answer(Bytes(7, 0)).error(), other_error("short poll response"));
  const Bytes seq5 = {0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(*parse_poll_answer(seq5), data(5, {}));
  Bytes stray = seq5;
  stray.push_back(0x00);
  // One byte is too short for a record's two-byte length, so it is ignored rather than reported as
  // an error.
  EXPECT_EQ(*parse_poll_answer(stray), data(5, {}));
  // The first eight bytes are the big-endian sequence number, 0x01 followed by seven zeros. Then
  // come length-prefixed records: 0,2 with "hi", 0,0 with nothing, and 0,3 with just one of its
  // three bytes, which is dropped.
  Bytes two = {0x01, 0,   0,   0, 0, 0, 0, 0,  0,
               2,    'h', 'i', 0, 0, 0, 3, 'x'};  // "hi", "", then a cut record
  EXPECT_EQ(*parse_poll_answer(two), data(0x0100000000000000ull, {Bytes{'h', 'i'}, Bytes{}}));
}

// ---- the protocol rules ----

TEST(PollCoreTest, AnswersAreDeliveredOnceInSequenceOrder) {
  PollCore core;
  auto up = core.start_upload({msg(3)});
  EXPECT_EQ(up.u, 0u);
  // seq 1 arrives first and waits for 0.
  auto step = core.finished(up.u, PollReply(data(1, {msg(1, 0x11), msg(1, 0x12)})));
  EXPECT_TRUE(step.deliver.empty());
  EXPECT_EQ(core.buffered_answers(), 1u);
  // A request number of nullopt stands for a finished poll. Answer 0 fills the gap, so its record
  // comes out first and the two buffered records of answer 1 follow in the same step.
  step = core.finished(std::nullopt, PollReply(data(0, {msg(1, 0x01)})));
  EXPECT_EQ(step.deliver, (std::vector<Bytes>{msg(1, 0x01), msg(1, 0x11), msg(1, 0x12)}));
  // A repeat of a delivered number is dropped, but still counts as a success.
  step = core.finished(std::nullopt, PollReply(data(0, {msg(1, 0x01)})));
  EXPECT_TRUE(step.deliver.empty());
  EXPECT_EQ(core.next_seq(), 2u);
  // An empty answer with the next number uses the number up.
  step = core.finished(std::nullopt, PollReply(data(2, {})));
  EXPECT_TRUE(step.deliver.empty());
  EXPECT_EQ(core.next_seq(), 3u);
  EXPECT_EQ(core.pending_uploads(), 0u);
}

TEST(PollCoreTest, EndingRules) {
  struct Case {
    const char* name;
    // Acknowledges upload 0 before the reply under test, so that the core has already seen a
    // success.
    bool active_first;
    std::optional<std::uint64_t> u;
    PollReply reply;
    bool ends;
  };
  const Case cases[] = {
      {"410 always ends", false, 1, PollGone{}, true},
      {"404 to upload 0 ends", false, 0, PollNotFound{}, true},
      {"404 to a later upload before any success is ignored", false, 1, PollNotFound{}, false},
      {"404 after polling started ends", true, std::nullopt, PollNotFound{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollCore core;
    auto u0 = core.start_upload({msg(1)});
    auto u1 = core.start_upload({msg(1)});
    if (c.active_first) core.finished(u0.u, PollReply(PollAcked{}));
    // A case without an upload number is a reply to a poll, so a poll has to be started first.
    if (!c.u) core.start_poll();
    auto step = core.finished(c.u, c.reply);
    EXPECT_EQ(step.end, c.ends);
    // The ignored 404 leaves both uploads pending, the one it answered included.
    if (!c.ends && c.u == u1.u) {
      EXPECT_EQ(core.pending_uploads(), 2u);  // kept, never resent
    }
  }
}

TEST(PollCoreTest, FailuresBackOffAndTheSixthEnds) {
  PollCore core;
  auto up = core.start_upload({msg(1)});
  // The delay grows by one step for each failure in a row: with a step of 200 ms the five resends
  // wait 200, 400, 600, 800 and 1000 ms. The sixth failure, after the loop, ends the transport
  // instead.
  for (std::uint32_t n = 1; n <= 5; ++n) {
    auto step = core.finished(up.u, Error(ErrorKind::TimedOut, "timed out"));
    ASSERT_FALSE(step.end);
    ASSERT_TRUE(step.resend.has_value());
    EXPECT_EQ(step.resend->u, 0u);
    EXPECT_EQ(step.resend->batch, up.batch);  // the very same bytes
    EXPECT_EQ(step.resend_delay, POLL_RETRY_STEP * n);
    EXPECT_EQ(*step.debug, fmt::format("poll request failed ({}): timed out", n));
    // Here the test plays the transport's part and reports that the resend has gone out before it
    // reports the next outcome.
    core.resend_started();
  }
  auto last = core.finished(up.u, other_error("poll: http 502"));
  EXPECT_TRUE(last.end);
  EXPECT_FALSE(last.resend.has_value());

  // A success in between starts the count again; a failed poll is not resent.
  PollCore other;
  auto a = other.start_upload({msg(1)});
  other.finished(a.u, other_error("x"));
  other.resend_started();
  other.finished(a.u, PollReply(PollAcked{}));
  EXPECT_EQ(other.consecutive_failures(), 0u);
  other.start_poll();
  auto failed_poll = other.finished(std::nullopt, other_error("x"));
  // A poll carries no data that could be lost, so the core only marks a new one as due.
  EXPECT_FALSE(failed_poll.resend.has_value());
  EXPECT_TRUE(other.poll_due());
}

// ---- the transport task, with scripted requests and a manual clock ----

class PollTransportTest : public ::testing::Test {
 protected:
  // One request as the transport made it. Polls have no u. The test keeps the sending end of the
  // answer channel, so the request stays suspended until the test sends a result or drops that
  // sender.
  struct Call {
    std::optional<std::uint64_t> u;
    PollBatch batch;
    rt::Sender<Result<PollReply>> answer;
    bool answered = false;
    std::shared_ptr<bool> unwound;  // the request has returned, thrown or been stopped
  };

  void SetUp() override {
    auto [out_tx, out_rx] = rt::make_channel<Bytes>(8);
    auto [in_tx, in_rx] = rt::make_channel<Bytes>(8);
    outgoing_ = std::move(out_tx);
    incoming_ = std::move(in_rx);
    PollRequester requester = [this](std::optional<std::uint64_t> u,
                                     PollBatch batch) -> asio::awaitable<Result<PollReply>> {
      auto [tx, rx] = rt::make_channel<Result<PollReply>>(1);
      auto unwound = std::make_shared<bool>(false);
      calls_.push_back(Call{u, batch, std::move(tx), false, unwound});
      // The destructor runs however the coroutine frame goes away, including when it is destroyed
      // while suspended. The flag is shared because the frame and the Call have separate
      // lifetimes, and Call objects move when calls_ grows.
      struct Unwind {
        std::shared_ptr<bool> flag;
        ~Unwind() { *flag = true; }
      } unwind{unwound};
      auto r = co_await rx.receive();
      if (!r) throw std::runtime_error("request task broke");
      co_return std::move(*r);
    };
    asio::co_spawn(
        io_,
        [](PollRequester r, rt::Clock& c, rt::Receiver<Bytes> o, rt::Sender<Bytes> i,
           bool* ended) -> asio::awaitable<void> {
          co_await run_poll_transport(std::move(r), c, std::move(o), std::move(i));
          *ended = true;
        }(std::move(requester), clock_, std::move(out_rx), std::move(in_tx), &ended_),
        asio::detached);
    // Lets the transport start and reach its first wait, so each test begins with it ready for
    // messages.
    idle();
  }

  void idle() { rt::run_until_idle(io_); }
  void send(Bytes m) { ASSERT_EQ(outgoing_.try_send(std::move(m)), rt::SendStatus::Sent); }
  void answer(std::size_t i, Result<PollReply> r) {
    ASSERT_LT(i, calls_.size());
    ASSERT_FALSE(calls_[i].answered);
    // Marked before idle() runs, because the transport may react by adding calls. Indexing calls_
    // afresh each time matters for the same reason: a reference held across idle() could dangle
    // when the vector grows.
    calls_[i].answered = true;
    calls_[i].answer.try_send(std::move(r));
    idle();
  }
  // Counts calls the test has not answered, not coroutines still alive: a request that the
  // transport stopped still counts as open here.
  std::size_t open_calls() const {
    return std::count_if(calls_.begin(), calls_.end(), [](const Call& c) { return !c.answered; });
  }
  std::size_t open_polls() const {
    return std::count_if(calls_.begin(), calls_.end(),
                         [](const Call& c) { return !c.answered && !c.u; });
  }
  // Takes what has arrived since the last call without waiting, so a second call returns only
  // newer messages.
  std::vector<Bytes> delivered() {
    std::vector<Bytes> out;
    while (auto m = incoming_.try_receive()) out.push_back(std::move(*m));
    return out;
  }

  asio::io_context io_;
  rt::ManualClock clock_;
  rt::Sender<Bytes> outgoing_;
  rt::Receiver<Bytes> incoming_;
  std::vector<Call> calls_;
  bool ended_ = false;
};

TEST_F(PollTransportTest, UploadsAreNumberedAndPollingStartsWithTheFirstSuccess) {
  EXPECT_TRUE(calls_.empty());  // nothing goes out before the session sends
  send(msg(10));
  idle();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].u, 0u);
  EXPECT_EQ(open_polls(), 0u);
  // The answer to an upload can carry downlink data too. This one delivers a record and, being the
  // first success, starts polling.
  answer(0, PollReply(data(0, {msg(5, 7)})));
  EXPECT_EQ(delivered(), std::vector<Bytes>{msg(5, 7)});
  EXPECT_EQ(open_polls(), 1u);
  send(msg(10));
  idle();
  EXPECT_EQ(calls_.back().u, 1u);
  // A finished poll is replaced at once; there is never more than one.
  answer(1, PollReply(PollAcked{}));
  EXPECT_EQ(open_polls(), 1u);
  // The calls are upload 0, the first poll, upload 1 and the poll that replaced the first.
  EXPECT_EQ(calls_.size(), 4u);
}

TEST_F(PollTransportTest, QueuedMessagesAreBatchedUpToTheLimit) {
  // All three are queued before the transport runs. With idle() between them each would become a
  // request of its own.
  outgoing_.try_send(msg(30000));
  outgoing_.try_send(msg(30000));
  outgoing_.try_send(msg(30000));
  idle();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].batch->size(), 3u);
  outgoing_.try_send(msg(65535));
  outgoing_.try_send(msg(65535));
  outgoing_.try_send(msg(65535));
  idle();
  ASSERT_EQ(calls_.size(), 3u);
  // Two messages make 131070 bytes and share an upload. The third would bring it to 196605, so it
  // goes into the next one.
  EXPECT_EQ(calls_[1].batch->size(), 2u);
  EXPECT_EQ(calls_[2].batch->size(), 1u);
}

TEST_F(PollTransportTest, AtMostFourRequestsInFlight) {
  for (int i = 0; i < 4; ++i) {
    send(msg(1));
    // Running after each send keeps the messages from being batched, so four uploads are open.
    idle();
  }
  EXPECT_EQ(open_calls(), 4u);
  send(msg(1));
  idle();
  EXPECT_EQ(open_calls(), 4u);
  EXPECT_EQ(outgoing_.size(), 1u);  // waits in the channel
  answer(0, PollReply(PollAcked{}));
  // The freed slot goes to the poll that is now due; the message still waits.
  EXPECT_EQ(open_polls(), 1u);
  EXPECT_EQ(outgoing_.size(), 1u);
  // The poll is already open, so this second free slot goes to the waiting message and the count
  // is back at four.
  answer(1, PollReply(PollAcked{}));
  EXPECT_EQ(outgoing_.size(), 0u);
  EXPECT_EQ(open_calls(), 4u);
}

TEST_F(PollTransportTest, FailedUploadsAreResentAfterGrowingDelaysThenTheTransportEnds) {
  log::Capture logs(log::Level::debug);
  send(msg(1));
  idle();
  for (int n = 1; n <= 5; ++n) {
    const std::size_t before = calls_.size();
    // The latest call is the upload itself or its newest resend; no poll is open, since nothing
    // has succeeded yet.
    answer(calls_.size() - 1, Error(ErrorKind::TimedOut, "timed out"));
    // Stops 1 ms short of the delay to show that the resend is not early. For n = 3 and a 200 ms
    // step this advances 599 ms, and the next advance completes the 600.
    rt::advance_and_run(io_, clock_, POLL_RETRY_STEP * n - 1ms);
    EXPECT_EQ(calls_.size(), before) << "resend " << n << " came early";
    rt::advance_and_run(io_, clock_, 1ms);
    ASSERT_EQ(calls_.size(), before + 1) << "resend " << n;
    EXPECT_EQ(calls_.back().u, 0u);
    EXPECT_EQ(calls_.back().batch, calls_.front().batch);
  }
  answer(calls_.size() - 1, Error(ErrorKind::TimedOut, "timed out"));
  EXPECT_TRUE(ended_);
  // The sender sees the channel closed once the transport has let go of its receiving end.
  EXPECT_TRUE(outgoing_.is_closed());
  EXPECT_TRUE(
      logs.contains(log::Level::debug, "poll request failed (6): timed out", "zq_tunnel::poll"));
}

TEST_F(PollTransportTest, RecoversWhenASuccessComesBetweenFailures) {
  send(msg(1));
  idle();
  answer(0, other_error("poll: http 502"));
  rt::advance_and_run(io_, clock_, 200ms);
  answer(1, PollReply(PollAcked{}));  // the resend got through
  ASSERT_EQ(open_polls(), 1u);
  send(msg(1));
  idle();
  // The last call is upload 1, made after the poll that the first success started; that poll stays
  // open.
  answer(calls_.size() - 1, other_error("poll: http 502"));
  // The count started again: the next resend waits 200 ms, not 400.
  const std::size_t before = calls_.size();
  rt::advance_and_run(io_, clock_, 200ms);
  EXPECT_EQ(calls_.size(), before + 1);
  EXPECT_FALSE(ended_);
}

TEST_F(PollTransportTest, ClosingTheUplinkBeforeAnyAnswerEndsOnceRequestsFinish) {
  send(msg(1));
  idle();
  // Replacing the only sender closes the uplink. The transport still waits for the upload in
  // flight.
  outgoing_ = rt::Sender<Bytes>();
  idle();
  EXPECT_FALSE(ended_);
  answer(0, PollReply(PollNotFound{}));  // ends anyway (404 to upload 0); either way no poll starts
  EXPECT_TRUE(ended_);
}

TEST_F(PollTransportTest, EndsWhenTheSessionDropsBothEndsWhilePolling) {
  send(msg(1));
  idle();
  answer(0, PollReply(PollAcked{}));
  ASSERT_EQ(open_polls(), 1u);
  outgoing_ = rt::Sender<Bytes>();
  incoming_ = rt::Receiver<Bytes>();
  idle();
  // The open poll finishes normally, and no new one follows because the session is gone.
  answer(calls_.size() - 1, PollReply(PollAcked{}));
  EXPECT_TRUE(ended_);
  EXPECT_EQ(open_calls(), 0u);
}

TEST_F(PollTransportTest, EndingStopsTheRequestsStillInFlight) {
  send(msg(1));
  idle();
  send(msg(1));
  idle();
  ASSERT_EQ(open_calls(), 2u);
  // A 410 ends the transport whichever request it answers, here the second while the first is
  // still waiting.
  answer(1, PollReply(PollGone{}));
  EXPECT_TRUE(ended_);
  EXPECT_FALSE(calls_[0].answered);
  EXPECT_TRUE(*calls_[0].unwound);  // stopped, not left to run to its own end
}

TEST_F(PollTransportTest, ABrokenRequestTaskEndsTheTransport) {
  send(msg(1));
  idle();
  // Set by hand because answer() would send a value, and this test needs the channel to close
  // without one.
  calls_[0].answered = true;
  calls_[0].answer = rt::Sender<Result<PollReply>>();  // the request's channel closes: it throws
  idle();
  EXPECT_TRUE(ended_);
}

}  // namespace
}  // namespace zq::tunnel
