/*
 * Drives the connect loop and the network change watcher with scripted attempts on a manual clock.
 * A caller asks for the tunnel, the loop starts a round of three staggered attempts through the
 * fake runner, and the first session wins while the others are cancelled. Tests move time forward
 * by hand and then look at the recorded calls, the log messages, the link state and the backoff.
 * Nothing progresses until time is advanced, so a step of 0 ms is needed after each request to let
 * ready coroutines run.
 */
#include "core/connect_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/tests/engine_harness.hpp"
#include "runtime/log.hpp"

namespace zq::core {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// What one scripted attempt does once its stagger wait is over: after `after`, fail with `error`
// or, without one, build a session.
struct Script {
  // Counted from the end of the slot's stagger: 100 ms in slot 1 ends at 700 + 100 = 800 ms of the
  // round.
  rt::Duration after = 100ms;
  std::optional<Error> error;
  // Needs `error` to be set, because the runner reads its text without checking.
  bool throws = false;  // the task throws the error's text instead of returning it
};

Script fail(rt::Duration after, std::string text) {
  return {after, Error(ErrorKind::Other, std::move(text))};
}
Script succeed(rt::Duration after) { return {after, std::nullopt}; }
Script crash(rt::Duration after, std::string text) {
  return {after, Error(ErrorKind::Other, std::move(text)), true};
}

// Attempts that follow a script instead of dialling a relay; every session they build has the
// in-process echo peer on its other end.
class FakeAttempts {
 public:
  // Shared between the test and the attempt's coroutine, so a test sees the later changes to
  // `cancelled` and `session`.
  struct Call {
    ConnectAttempt attempt;
    std::size_t slot = 0;
    bool poll = false;
    bool cancelled = false;
    // Holding the session here lets a test check whether a losing attempt's session was closed
    // after the loop let go of it.
    std::shared_ptr<tunnel::Session> session;
  };

  FakeAttempts(asio::io_context& ctx, rt::ManualClock& clock) : ctx_(ctx), clock_(clock) {}

  // `plan(call index, slot)` decides each attempt.
  std::function<Script(std::size_t, std::size_t)> plan = [](std::size_t, std::size_t) {
    return fail(100ms, "refused");
  };
  // In the order the attempts started; three entries make one round, so calls[3] is slot 0 of the
  // second round.
  std::vector<std::shared_ptr<Call>> calls;
  std::shared_ptr<const tunnel::Carrier> poll_carrier;

  // The coroutine reaches `this` through the stored function object, so both that object and this
  // FakeAttempts must outlive the running attempts.
  AttemptRunner runner() {
    return [this](ConnectAttempt attempt, std::size_t slot,
                  std::shared_ptr<const tunnel::Carrier> carrier)
               -> asio::awaitable<Result<AttemptWin>> {
      auto call = std::make_shared<Call>(
          Call{attempt, slot, carrier && carrier == poll_carrier, false, nullptr});
      // Recorded before the first wait, so the number of calls counts attempts started, including
      // those still in their stagger.
      calls.push_back(call);
      // The script is chosen at the start; replacing `plan` later affects just the attempts that
      // start afterwards.
      const Script script = plan(calls.size() - 1, slot);
      try {
        // The stagger is part of the attempt, not of the loop: the loop starts all slots together
        // and each one waits for its own turn here.
        co_await clock_.sleep_for(attempt_stagger(slot) + script.after);
      } catch (...) {
        // Cancellation reaches the coroutine as an exception out of the wait. It is noted and
        // thrown on, so that the loop still sees the attempt end as cancelled.
        call->cancelled = true;
        throw;
      }
      if (script.throws) throw std::runtime_error(script.error->text());
      if (script.error) co_return *script.error;
      pairs_.push_back(make_session_pair(ctx_.get_executor(), clock_, tunnel::echo_stream, false));
      // Must come before the next line, which moves the client handle out of the pair.
      call->session = pairs_.back().client.session();
      AttemptWin win{std::move(attempt), std::move(pairs_.back().client), nullptr, slot, "fake"};
      co_return win;
    };
  }

 private:
  asio::io_context& ctx_;
  rt::ManualClock& clock_;
  // Keeps the echo peers alive after the client handles have moved to the loop.
  std::vector<SessionPair> pairs_;
};

Profile profile_with(const std::vector<Relay>& relays) {
  std::string lines;
  for (const auto& r : relays) {
    lines += "relay=" + r.url;
    for (std::size_t i = 0; i < r.fallback.size(); ++i)
      lines += (i == 0 ? " " : ",") + r.fallback[i];
    lines += "\n";
  }
  return test_profile(lines);
}

// Holds all that one scenario needs. Members are initialised in the order written, so `ctx` and
// `clock` must stay above `attempts`, which keeps references to them.
struct LoopRun {
  asio::io_context ctx;
  rt::ManualClock clock;
  FakeAttempts attempts{ctx, clock};
  std::shared_ptr<LinkStatus> link = std::make_shared<LinkStatus>();
  std::shared_ptr<ConnectContext> context;
  // Tests compare the whole list of captured messages, so one more message at this level changes
  // their results.
  log::Capture capture{log::Level::info};

  explicit LoopRun(const std::vector<Relay>& relays = {{"https://relay.test:443/t", {}}}) {
    context = std::make_shared<ConnectContext>(
        std::make_shared<const Profile>(profile_with(relays)), nullptr, link, nullptr,
        ctx.get_executor(), clock, attempts.runner());
  }

  // Only queues the request; the result becomes ready during a later advance().
  Pending<Result<tunnel::SessionHandle>> ensure() {
    return spawn(ctx.get_executor(), ensure_tunnel(context));
  }
  void advance(rt::Duration d) { rt::advance_and_run(ctx, clock, d); }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) out.push_back(e.message);
    return out;
  }
};

TEST(ConnectLoop, FailedRoundRunsThreeStaggeredAttemptsThenTurnsCallersAwayUntilTheBackoffPasses) {
  LoopRun run;
  run.attempts.plan = [](std::size_t i, std::size_t) {
    return fail(100ms, fmt::format("refused {}", i));
  };
  auto first = run.ensure();
  run.advance(0ms);
  EXPECT_EQ(run.attempts.calls.size(), 3u);  // all started; slots 1 and 2 wait 700 and 1400 ms
  // Slot 2 ends at 1400 + 100 = 1500 ms. One millisecond earlier two attempts have failed, yet the
  // caller still waits, because a round fails when its last attempt has ended.
  run.advance(1499ms);
  EXPECT_FALSE(first.ready());
  run.advance(1ms);
  ASSERT_TRUE(first.ready());
  ASSERT_FALSE(*first);
  // The error of the last attempt to end becomes the error of the round.
  EXPECT_EQ(first->error().text(), "refused 2");
  // With one relay and no fallback, all three slots make the same attempt.
  for (const auto& call : run.attempts.calls) {
    EXPECT_EQ(call->attempt, (ConnectAttempt{"https://relay.test:443/t", std::nullopt, 0}));
  }
  EXPECT_EQ(run.messages(),
            (std::vector<std::string>{
                "connect attempt failed: refused 0", "connect attempt failed: refused 1",
                "connect attempt failed: refused 2", "connect failed: refused 2; retry in 1 s"}));
  EXPECT_EQ(run.link->state.load(), 0);
  EXPECT_EQ(run.context->failed_rounds.load(), 1u);

  // Half of the 1 s backoff has passed, so this caller is turned away at once, without a round.
  run.advance(500ms);
  auto early = run.ensure();
  run.advance(0ms);
  ASSERT_TRUE(early.ready());
  EXPECT_EQ(early->error().kind(), ErrorKind::NotConnected);
  EXPECT_EQ(early->error().text(), "not connected");
  EXPECT_EQ(run.attempts.calls.size(), 3u);

  // Exactly 1 s after the failure, the first instant at which a new round is allowed.
  run.advance(500ms);
  auto later = run.ensure();
  run.advance(0ms);
  EXPECT_EQ(run.attempts.calls.size(), 6u);
  run.advance(2s);
  ASSERT_TRUE(later.ready());
  EXPECT_EQ(run.messages().back(), "connect failed: refused 5; retry in 2 s");
}

TEST(ConnectLoop, FirstSuccessWinsCancelsTheRestAndStartsTheNextListAtItsRelay) {
  LoopRun run({{"https://a.test:443/t", {"192.0.2.1:443"}}, {"https://b.test:8443", {}}});
  // The list is (A), (A, 192.0.2.1:443), (B): the first two fail, the third wins.
  run.attempts.plan = [](std::size_t i, std::size_t) {
    // The third attempt ends at 1400 + 10 = 1410 ms. The others would fail at 1500 and 2200 ms, so
    // both are still waiting when it wins and get cancelled rather than fail; that is why no
    // failure is logged.
    return i == 2 ? succeed(10ms) : fail(1500ms, "refused");
  };
  auto result = run.ensure();
  run.advance(1410ms);
  ASSERT_TRUE(result.ready());
  ASSERT_TRUE(*result);
  EXPECT_EQ(run.attempts.calls[2]->attempt.relay, 1u);
  EXPECT_TRUE(run.attempts.calls[0]->cancelled);
  EXPECT_TRUE(run.attempts.calls[1]->cancelled);
  EXPECT_EQ(
      run.messages(),
      (std::vector<std::string>{"tunnel up in 1410 ms (attempt 3, relay b.test:8443, dns, fake)"}));
  EXPECT_EQ(run.link->state.load(), 1);
  // The winner's relay index is kept as the starting point of the next list.
  EXPECT_EQ(run.context->next_relay, 1u);

  // The live session is shared without a round.
  auto again = run.ensure();
  run.advance(0ms);
  ASSERT_TRUE(again.ready() && *again);
  EXPECT_EQ((*again)->session(), (*result)->session());
  EXPECT_EQ(run.attempts.calls.size(), 3u);

  // Once it is closed, the next round begins with relay B.
  (**result)->close_session("test");
  // The closed session is not handed out again: this request starts a round, with the list turned
  // to B, A, then A's fallback.
  auto next = run.ensure();
  run.advance(0ms);
  ASSERT_EQ(run.attempts.calls.size(), 6u);
  EXPECT_EQ(run.attempts.calls[3]->attempt,
            (ConnectAttempt{"https://b.test:8443", std::nullopt, 1}));
  EXPECT_EQ(run.attempts.calls[4]->attempt,
            (ConnectAttempt{"https://a.test:443/t", std::nullopt, 0}));
  // The link counts as down while the new round runs.
  EXPECT_EQ(run.link->state.load(), 0);
}

TEST(ConnectLoop, AnAttemptTaskThatThrowsIsAFailedAttemptWithItsText) {
  LoopRun run;
  run.attempts.plan = [](std::size_t, std::size_t slot) {
    // Slot 1 throws at 800 ms, between the ordinary failures at 100 and 1500 ms, so its message
    // stands in the middle and does not decide the round's error.
    return slot == 1 ? crash(100ms, "bad state") : fail(100ms, "refused");
  };
  auto first = run.ensure();
  run.advance(1500ms);
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(first->error().text(), "refused");
  EXPECT_EQ(run.messages(),
            (std::vector<std::string>{"connect attempt failed: refused",
                                      "connect attempt failed: attempt task panicked: bad state",
                                      "connect attempt failed: refused",
                                      "connect failed: refused; retry in 1 s"}));
  EXPECT_EQ(run.context->failed_rounds.load(), 1u);

  // The last attempt to end decides the round's error, a crash included.
  run.attempts.plan = [](std::size_t, std::size_t slot) {
    // Now the throwing attempt is the last to end, at 1500 ms, and its text reaches the caller.
    return slot == 2 ? crash(100ms, "bad state") : fail(100ms, "refused");
  };
  run.advance(1100ms);  // past the backoff
  auto second = run.ensure();
  run.advance(1500ms);
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(second->error().text(), "attempt task panicked: bad state");
  EXPECT_EQ(run.context->failed_rounds.load(), 2u);
}

TEST(ConnectLoop, ASessionBuiltByALosingAttemptIsClosed) {
  LoopRun run;
  // Slot 0 and slot 1 both finish at 800 ms; only one session survives.
  run.attempts.plan = [](std::size_t, std::size_t slot) {
    // Slot 0 ends at 800 ms and slot 1 at 700 + 100 = 800 ms, so both can build a session in the
    // same step; slot 2 would end at 2400 ms and plays no part.
    return slot == 0 ? succeed(800ms) : slot == 1 ? succeed(100ms) : fail(1s, "late");
  };
  auto result = run.ensure();
  run.advance(800ms);
  ASSERT_TRUE(result.ready() && *result);
  // Lets pending work run, so that the closing of the loser's session is done before the count.
  run.advance(0ms);
  int open = 0;
  for (const auto& call : run.attempts.calls) {
    if (call->session && !call->session->is_closed()) ++open;
  }
  EXPECT_EQ(open, 1);
  // The one still open must be the session the caller was given.
  EXPECT_FALSE((*result)->session()->is_closed());
}

TEST(ConnectLoop, ConcurrentCallersWaitForOneRoundAndShareItsSession) {
  LoopRun run;
  // Slot 0 wins at 300 ms, before the staggers of the other two are over.
  run.attempts.plan = [](std::size_t, std::size_t) { return succeed(300ms); };
  auto a = run.ensure();
  auto b = run.ensure();
  run.advance(300ms);
  ASSERT_TRUE(a.ready() && b.ready());
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ((*a)->session(), (*b)->session());
  // Three calls, not six: the second caller waited for the running round instead of starting its
  // own.
  EXPECT_EQ(run.attempts.calls.size(), 3u);
}

TEST(ConnectLoop, ACancelledCallerLeavesTheContextAsItWas) {
  using namespace asio::experimental::awaitable_operators;
  LoopRun run;
  run.attempts.plan = [](std::size_t, std::size_t) { return fail(5s, "slow"); };
  rt::CancellationToken stop;
  // The context and the token are parameters, which are copied into the coroutine's frame.
  // Captures would be lost with the temporary lambda, while the coroutine runs on.
  auto caller = spawn(
      run.ctx.get_executor(),
      [](std::shared_ptr<ConnectContext> c, rt::CancellationToken s) -> asio::awaitable<bool> {
        // Whichever side finishes first cancels the other. Index 0 is the stop token, so true
        // means the caller was stopped while the round was still running.
        auto r = co_await (s.cancelled() || ensure_tunnel(c));
        co_return r.index() == 0;
      }(run.context, stop));
  run.advance(200ms);
  stop.cancel();
  run.advance(0ms);
  ASSERT_TRUE(caller.ready());
  EXPECT_TRUE(*caller);
  // Cancelling the caller that runs the round also ends its three attempts.
  for (const auto& call : run.attempts.calls) EXPECT_TRUE(call->cancelled);
  // A round cut short is not a failure: it is not counted and sets no backoff, so the next caller
  // is not refused.
  EXPECT_EQ(run.context->failed_rounds.load(), 0u);
  EXPECT_FALSE(run.context->backoff.retry_at.has_value());
  EXPECT_EQ(run.link->state.load(), 0);

  // The lock was released: the next caller starts a round at once.
  auto next = run.ensure();
  run.advance(0ms);
  EXPECT_EQ(run.attempts.calls.size(), 6u);
}

// Adds the watcher, which calls for rounds by itself; these tests never ask for the tunnel
// directly.
struct WatcherRun : LoopRun {
  rt::CancellationToken stop;
  std::shared_ptr<ReconnectNotify> reconnect = std::make_shared<ReconnectNotify>();
  Pending<bool> watcher;

  void start() {
    watcher = spawn(ctx.get_executor(),
                    [](std::shared_ptr<ConnectContext> c, rt::CancellationToken s,
                       std::shared_ptr<ReconnectNotify> r) -> asio::awaitable<bool> {
                      co_await network_change_watcher(c, s, r);
                      // The value has no meaning beyond giving `watcher` something to become ready
                      // with once the loop has returned.
                      co_return true;
                    }(context, stop, reconnect));
  }
};

TEST(NetworkChangeWatcher, ReconnectsAtOnceWhenTheSessionIsLost) {
  WatcherRun run;
  run.attempts.plan = [](std::size_t, std::size_t slot) {
    // Slot 0 wins each round at 50 ms; the other two are cancelled during their staggers.
    return slot == 0 ? succeed(50ms) : fail(1s, "x");
  };
  run.start();
  run.advance(50ms);
  ASSERT_EQ(run.attempts.calls.size(), 3u);
  ASSERT_TRUE(run.attempts.calls[0]->session);
  // This uptime is what the "tunnel lost after 5 s" message reports.
  run.advance(5s);
  run.attempts.calls[0]->session->close_session("carrier closed");
  run.advance(0ms);
  EXPECT_EQ(run.attempts.calls.size(), 6u);  // a new round without delay
  const auto msgs = run.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "tunnel lost after 5 s: carrier closed"),
            msgs.end());

  // Stops the watcher while the second round is running; it must return without waiting for that
  // round to end.
  run.stop.cancel();
  run.advance(0ms);
  EXPECT_TRUE(run.watcher.ready());
}

TEST(NetworkChangeWatcher, AReconnectRequestCutsALongBackoffShort) {
  WatcherRun run;
  run.context->backoff.delay = 20s;  // the next failure waits 20 s
  run.start();
  run.advance(1500ms);
  ASSERT_EQ(run.attempts.calls.size(), 3u);
  EXPECT_EQ(run.messages().back(), "connect failed: refused; retry in 20 s");
  // 5 of the 20 s have passed, so no new round may have started yet.
  run.advance(5s);
  EXPECT_EQ(run.attempts.calls.size(), 3u);

  request_reconnect(*run.reconnect);
  run.advance(0ms);
  // The new round starts 15 s before the backoff would have ended.
  EXPECT_EQ(run.attempts.calls.size(), 6u);
  const auto msgs = run.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "network changed, reconnecting now"), msgs.end());
  run.advance(1500ms);
  EXPECT_EQ(run.messages().back(),
            "connect failed: refused; retry in 1 s");  // the backoff was reset
  run.stop.cancel();
  run.advance(0ms);
  EXPECT_TRUE(run.watcher.ready());
}

// The live session's connection belongs to the network it was made on: a request ends it and the
// next round starts at once, without waiting for the liveness probes.
TEST(NetworkChangeWatcher, ARequestWhileUpEndsTheSessionAndReconnectsAtOnce) {
  WatcherRun run;
  // Judged by slot, not by call, so slot 0 succeeds again in the second round.
  run.attempts.plan = [](std::size_t, std::size_t slot) {
    return slot == 0 ? succeed(10ms) : fail(100ms, "down");
  };
  run.start();
  run.advance(10ms);
  ASSERT_EQ(run.attempts.calls.size(), 3u);
  // Keeps the first session, so its state and close reason can be read after the watcher has
  // dropped it.
  const auto first = run.attempts.calls[0]->session;
  EXPECT_TRUE(run.link->is_up());

  request_reconnect(*run.reconnect);
  run.advance(0ms);
  EXPECT_TRUE(first->is_closed());
  EXPECT_EQ(first->close_reason(), "network changed");
  EXPECT_EQ(run.attempts.calls.size(), 6u);  // the next round, without delay
  run.advance(10ms);
  // Slot 0 of the second round, up 10 ms after the request: the replacement must stay open.
  ASSERT_TRUE(run.attempts.calls[3]->session);
  EXPECT_FALSE(run.attempts.calls[3]->session->is_closed());
  EXPECT_TRUE(run.link->is_up());
  const auto msgs = run.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "network changed, reconnecting now"), msgs.end());

  run.stop.cancel();
  run.advance(0ms);
  EXPECT_TRUE(run.watcher.ready());
}

}  // namespace
}  // namespace zq::core
