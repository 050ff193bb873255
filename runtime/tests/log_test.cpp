/*
 * Checks which log calls reach a sink and which are dropped before their arguments are formatted.
 * A Capture acts as the sink from its construction to the end of its scope, with a level threshold
 * that enabled() also reflects, and then puts back the sink it replaced. The current sink is state
 * that the tests share, so each Capture is a local: the first test, which needs no sink at all,
 * would otherwise depend on what ran before it.
 */
#include "runtime/log.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Counts how often it is formatted, to show that disabled levels never format.
struct Counted {
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    // The count goes through a pointer because the formatter receives its argument as const.
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace zq::log {
namespace {

TEST(Log, WithoutSinkEventsAreDiscardedUnformatted) {
  int formatted = 0;
  int evaluated = 0;
  auto side_effect = [&] { return ++evaluated; };
  error("zq_core::engine", "{}", Counted{&formatted});
  // The function call above still builds its Counted argument and only skips the formatting. The
  // macro goes further and leaves the argument expression itself unevaluated, so side effects in
  // it are lost when the level is off.
  ZQ_LOG_ERROR("zq_core::engine", "{}", side_effect());
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(enabled(Level::err));
}

TEST(Log, CaptureKeepsLevelTargetAndMessageAboveThreshold) {
  int formatted = 0;
  int evaluated = 0;
  auto side_effect = [&] { return ++evaluated; };
  {
    Capture capture(Level::info);
    info("zq_tunnel::carrier", "carrier: connected to {}:{}", "relay.test", 443);
    warn("rivlet", "flow {} dropped", 7);
    emit(Level::err, "zq_core::engine", "engine: stopped");
    // Debug and trace lie below the info threshold, so neither of these two calls may add to the
    // three events checked next.
    debug("rivlet::stream::tcp", "{}", Counted{&formatted});
    ZQ_LOG_TRACE("rivlet::stream::tcb", "{}", side_effect());

    std::vector<Capture::Event> events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].level, Level::info);
    EXPECT_EQ(events[0].target, "zq_tunnel::carrier");
    EXPECT_EQ(events[0].message, "carrier: connected to relay.test:443");
    EXPECT_TRUE(capture.contains(Level::warn, "flow 7", "rivlet"));
    EXPECT_FALSE(capture.contains(Level::warn, "flow 7", "rivlet::stream::tcp"));
    EXPECT_TRUE(capture.contains(Level::err, "stopped"));
  }
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(evaluated, 0);
}

TEST(Log, NestedCapturePutsBackTheOuterSink) {
  Capture outer(Level::debug);
  {
    Capture inner(Level::warn);
    info("zq_core::engine", "hidden");
    warn("zq_core::engine", "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  debug("zq_core::engine", "outer");
  std::vector<Capture::Event> events = outer.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "outer");
  EXPECT_TRUE(enabled(Level::debug));
  EXPECT_FALSE(enabled(Level::trace));
}

// Sinks swapped while other threads log (the thread-sanitizer run checks the hand-over): every
// event reaches one sink or none, and a sink put back keeps working.
TEST(Log, SinksChangeWhileOtherThreadsLog) {
  Capture outer(Level::info);
  std::atomic<bool> stop = false;
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      while (!stop) info("zq_core::engine", "busy");
    });
  }
  // Each pass installs a sink and removes it at once, so the outer capture is replaced and put
  // back 200 times under load.
  for (int i = 0; i < 200; ++i) Capture inner(Level::info);
  stop = true;
  for (auto& t : loggers) t.join();
  // The count is taken only after the loggers are joined; a late "busy" event would otherwise
  // break the exact comparison below.
  const std::size_t before = outer.events().size();
  info("zq_core::engine", "after");
  EXPECT_EQ(outer.events().size(), before + 1);
}

}  // namespace
}  // namespace zq::log
