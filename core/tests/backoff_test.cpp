/*
 * Checks the delay between failed connect rounds. Recording a failure returns the next delay and
 * sets the instant until which callers are refused; a reset ends the series. The watcher's wait is
 * derived from that same instant. Time is passed in by the tests, so nothing here sleeps.
 */
#include "core/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zq::core {
namespace {

using namespace std::chrono_literals;

const Instant t0{std::chrono::hours(1)};

// Rounds that fail as soon as the backoff lets them start.
std::vector<std::int64_t> used_delays(Backoff& backoff, Instant& now, int rounds) {
  std::vector<std::int64_t> used;
  for (int i = 0; i < rounds; ++i) {
    const Duration d = backoff.record_failure(now);
    used.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    // The next failure lands exactly on the retry instant, which makes the age of the series the
    // sum of the delays so far.
    now += d;
  }
  return used;
}

TEST(Backoff, DelaysDoubleWithTheYoungAndOldCaps) {
  Backoff backoff;
  // The tenth failure comes at 111 s and still gets 20 s. The eleventh, at 131 s, gets 40 s, then
  // 80 s, then 120 s where doubling would give 160 s.
  Instant now = t0;
  // 1+2+4+8+16 = 31 s, then 20 s steps until the series is 120 s old (at 131 s).
  EXPECT_EQ(used_delays(backoff, now, 15),
            (std::vector<std::int64_t>{1, 2, 4, 8, 16, 20, 20, 20, 20, 20, 40, 80, 120, 120, 120}));
  // The start of the series stays at its first failure; the age that lifts the lower cap is
  // counted from it.
  EXPECT_EQ(backoff.failing_since, t0);
}

TEST(Backoff, RefusesUntilRetryAtAndResets) {
  Backoff backoff;
  EXPECT_FALSE(backoff.refuses(t0));
  EXPECT_EQ(backoff.record_failure(t0), Duration(1s));
  EXPECT_TRUE(backoff.refuses(t0 + 500ms));
  // The retry instant itself is already allowed; the refusal ends just before it.
  EXPECT_FALSE(backoff.refuses(t0 + 1s));
  EXPECT_EQ(backoff_refusal().kind(), ErrorKind::NotConnected);
  EXPECT_EQ(backoff_refusal().text(), "not connected");

  backoff.record_failure(t0 + 1s);
  backoff.reset();
  EXPECT_FALSE(backoff.retry_at);
  EXPECT_EQ(backoff.record_failure(t0 + 10s), Duration(1s));  // a new series starts at 1 s
}

TEST(Backoff, WatcherWait) {
  Backoff backoff;
  // With no retry instant set the wait is 1 s.
  EXPECT_EQ(backoff.watcher_wait(t0), Duration(1s));
  backoff.record_failure(t0);
  backoff.record_failure(t0);  // retry_at = t0 + 2 s
  EXPECT_EQ(backoff.watcher_wait(t0 + 500ms), Duration(1500ms));
  // Only 100 ms remain here, but the wait never drops below 200 ms, even when the retry instant
  // has passed, so the watcher cannot spin.
  EXPECT_EQ(backoff.watcher_wait(t0 + 1900ms), Duration(200ms));
  EXPECT_EQ(backoff.watcher_wait(t0 + 5s), Duration(200ms));
}

TEST(Backoff, FailureText) {
  EXPECT_EQ(connect_failed_text(Error(ErrorKind::TimedOut, "timed out"), 2500ms),
            "connect failed: timed out; retry in 2 s");
}

}  // namespace
}  // namespace zq::core
