#include "tunnel/keepalive.hpp"

#include <gtest/gtest.h>

namespace zq::tunnel {
namespace {

using Action = KeepaliveTicks::Action;

TEST(KeepaliveTicks, PingEveryFourthTickAndProbeAfterAGap) {
  KeepaliveTicks ticks(1'000'000);
  std::uint64_t now = 1'000'000;
  std::vector<Action> seen;
  for (int i = 0; i < 8; ++i) seen.push_back(ticks.on_tick(now += 5000));
  EXPECT_EQ(seen, (std::vector<Action>{Action::None, Action::None, Action::None, Action::Ping,
                                       Action::None, Action::None, Action::None, Action::Ping}));
  // 40 s since the last tick: the machine slept. No Ping on that tick, and the count starts over.
  EXPECT_EQ(ticks.on_tick(now += 40000), Action::Probe);
  EXPECT_EQ(ticks.on_tick(now += 5000), Action::None);
  EXPECT_EQ(ticks.on_tick(now += 5000), Action::None);
  EXPECT_EQ(ticks.on_tick(now += 5000), Action::None);
  EXPECT_EQ(ticks.on_tick(now += 5000), Action::Ping);
  // A gap of exactly 15 s is not a sleep; a wall clock stepping back is no gap.
  EXPECT_EQ(ticks.on_tick(now += 15000), Action::None);
  EXPECT_EQ(ticks.on_tick(now -= 60000), Action::None);
  EXPECT_EQ(ticks.on_tick(now += 15001), Action::Probe);
}

}  // namespace
}  // namespace zq::tunnel
