#include "service/supervision.hpp"

#include <gtest/gtest.h>

#include "runtime/log.hpp"
#include "service/tests/fakes.hpp"

namespace zq::win {
namespace {

using namespace std::chrono_literals;
using Level = log::Level;
using Strings = std::vector<std::string>;

constexpr const char* UP = "up tcp=0 udp=0 min_rx=0KB min_tx=0KB rxq=0KB heap=0KB";
constexpr const char* CONNECTING = "connecting tcp=0 udp=0 min_rx=0KB min_tx=0KB rxq=0KB heap=0KB";

// One engine started at t = 0, driven by ticks at chosen seconds.
class SupervisionTest : public ::testing::Test {
 protected:
  SupervisionTest() {
    auto started = start_engine(context_, "w", "profile", {"10.0.0.0/8"});
    EXPECT_TRUE(started.has_value());
    engine_.emplace(std::move(*started));
    fake_.journal();
  }

  // A tick at `second` with the link "up" or not; what happened to the engine and the supervision
  // events of the tick.
  Strings tick(int second, bool up) {
    fake_.set_status(up ? UP : CONNECTING);
    log::Capture capture(Level::info);
    check_tunnel_health(*engine_, start_ + std::chrono::seconds(second));
    Strings happened = fake_.journal();
    for (const auto& event : capture.events()) {
      EXPECT_EQ(event.target, "zq_windows::tunnel");
      happened.push_back(event.message);
    }
    return happened;
  }
  PathCheck& path() { return *engine_->path_check; }

  test::FakeService fake_;
  ServiceContext context_ = fake_.context();
  TimePoint start_ = fake_.clock.now();  // the engine's start
  std::optional<Engine> engine_;
};

TEST_F(SupervisionTest, TwentySecondsWithoutAServerTurnTheRoutesOffUntilTheNextUp) {
  for (int second : {0, 5, 10, 15}) EXPECT_TRUE(tick(second, false).empty()) << second;
  // 19.9 s is not yet 20 whole seconds.
  fake_.set_status(CONNECTING);
  check_tunnel_health(*engine_, start_ + 19900ms);
  EXPECT_FALSE(engine_->routes_off);

  EXPECT_EQ(tick(20, false),
            (Strings{"engine 1 routes off",
                     "no server for 20 s: routes off, the internet goes directly"}));
  EXPECT_TRUE(engine_->routes_off);
  EXPECT_FALSE(path().enabled.load());
  EXPECT_TRUE(tick(25, false).empty());
  EXPECT_EQ(tick(30, true), (Strings{"engine 1 routes on", "server back: routes on"}));
  EXPECT_TRUE(path().enabled.load());

  // The 20 s count starts again at the last tick that saw "up".
  EXPECT_TRUE(tick(35, false).empty());
  EXPECT_TRUE(tick(50, false).empty());
  EXPECT_EQ(tick(55, false).size(), 2u);
}

TEST_F(SupervisionTest, FailedPathChecksTurnTheRoutesOffForGrowingPeriods) {
  int now = 0;
  // Starts from routes on at `now`: three failures while up, then up again once the period ends.
  auto cycle = [&](int expected_period) {
    path().failures = 1;
    EXPECT_TRUE(tick(now += 5, true).empty());
    path().failures = 2;
    EXPECT_TRUE(tick(now += 5, true).empty());
    path().failures = 3;
    const Strings off = tick(now += 5, true);
    EXPECT_EQ(
        off,
        (Strings{
            "engine 1 routes off", "engine 1 reconnect",
            fmt::format(
                "linked, but nothing gets through the tunnel: routes off for {} s, reconnecting",
                expected_period)}));
    EXPECT_FALSE(path().enabled.load());
    const int until = now + expected_period;
    // Up, and also down, before the period ends: the routes stay off without another event.
    EXPECT_TRUE(tick(until - 5, true).empty());
    EXPECT_TRUE(tick(until - 1, false).empty());
    EXPECT_EQ(tick(now = until, true), (Strings{"engine 1 routes on", "server back: routes on"}));
    EXPECT_EQ(path().failures.load(), 0u);
    EXPECT_TRUE(path().enabled.load());
  };
  for (int period : {60, 120, 240, 480, 600, 600}) cycle(period);

  // 600 s of routes on with a healthy path check bring the period back to 60 s.
  EXPECT_TRUE(tick(now + 595, true).empty());
  EXPECT_EQ(engine_->off_period, 600s);
  EXPECT_TRUE(tick(now += 600, true).empty());
  EXPECT_EQ(engine_->off_period, 60s);
  cycle(60);
}

TEST_F(SupervisionTest, AFailedSwitchChangesNothingAndIsTriedAgain) {
  fake_.control->fail_routes = true;
  EXPECT_EQ(tick(20, false),
            (Strings{"engine 1 routes off", "routes off: route: access denied (os error 13)"}));
  EXPECT_FALSE(engine_->routes_off);
  EXPECT_TRUE(path().enabled.load());

  path().failures = 3;
  EXPECT_EQ(tick(25, true),
            (Strings{"engine 1 routes off", "routes off: route: access denied (os error 13)"}));
  EXPECT_EQ(engine_->off_period, 60s);

  fake_.control->fail_routes = false;
  EXPECT_EQ(tick(30, true).size(), 3u);
  fake_.control->fail_routes = true;
  EXPECT_EQ(tick(90, true),
            (Strings{"engine 1 routes on", "routes on: route: access denied (os error 13)"}));
  EXPECT_TRUE(engine_->routes_off);
  fake_.control->fail_routes = false;
  EXPECT_EQ(tick(95, true), (Strings{"engine 1 routes on", "server back: routes on"}));
}

TEST_F(SupervisionTest, ANewPhysicalNetworkRebuildsTheBypassRoutes) {
  struct Case {
    PhysicalRoutes now;
    bool changed;
  };
  // Start: IPv4 on interface 2, no IPv6. A new gateway on the same interface is the same value.
  const Case cases[] = {
      {{PhysicalRoute{2, 2}, std::nullopt}, false},
      {{PhysicalRoute{3, 3}, std::nullopt}, true},
      {{PhysicalRoute{3, 7}, std::nullopt}, true},
      {{PhysicalRoute{3, 7}, PhysicalRoute{3, 7}}, true},
      {{std::nullopt, PhysicalRoute{3, 7}}, true},
      {{std::nullopt, PhysicalRoute{3, 7}}, false},
  };
  for (const Case& c : cases) {
    const PhysicalRoutes before = engine_->default_routes;
    fake_.network->set_routes(c.now);
    log::Capture capture(Level::info);
    check_network_change(*engine_, *fake_.network);
    if (!c.changed) {
      EXPECT_TRUE(fake_.journal().empty());
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    EXPECT_EQ(fake_.journal(),
              (Strings{"bypass delete 10.0.0.0/8", "bypass add 10.0.0.0/8", "engine 1 reconnect"}));
    EXPECT_TRUE(capture.contains(
        Level::info,
        fmt::format("network changed: {} → {}", format_routes(before), format_routes(c.now)),
        "zq_windows::tunnel"));
    EXPECT_EQ(engine_->default_routes, c.now);
  }
  EXPECT_EQ(format_routes({PhysicalRoute{12, 844}, std::nullopt}), "(Some((12, 844)), None)");
}

}  // namespace
}  // namespace zq::win
