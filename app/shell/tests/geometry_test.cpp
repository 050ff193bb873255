#include "app/shell/geometry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zq::app {
namespace {

constexpr Rect WORK_AREA{0, 0, 1920, 1040};  // a 1920 x 1080 screen with a 40-pixel taskbar below

TEST(Geometry, PanelSitsAboveTheIconInsideTheWorkArea) {
  const Size panel{320, 520};
  const struct {
    const char* name;
    Point anchor;
    std::optional<Size> outer;
    Rect area;
    Point expected;
  } cases[] = {
      {"centred on the icon", {1000, 1045}, panel, WORK_AREA, {840, 508}},
      {"near the right edge stops 12 inside",
       {1910, 1045},
       panel,
       WORK_AREA,
       {1920 - 320 - 12, 508}},
      {"near the left edge stops 12 inside", {5, 1045}, panel, WORK_AREA, {12, 508}},
      {"work area narrower than the panel: left edge wins",
       {100, 300},
       panel,
       {50, 0, 300, 800},
       {62, 268}},
      {"unknown size: 320 x 520", {1000, 1045}, std::nullopt, WORK_AREA, {840, 508}},
      {"second monitor with an offset", {2500, 1045}, panel, {1920, 0, 1280, 1000}, {2340, 468}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panel_position(c.anchor, c.outer, c.area), c.expected) << c.name;
  }
  EXPECT_EQ(tray_anchor({1000, 1048, 25, 24}), (Point{1012, 1048}));
}

TEST(Geometry, MainWindowHeightFollowsScaleAndWorkArea) {
  // Scale 1.5 on a tall work area: 860 logical pixels are 1290 physical ones.
  const auto tall = main_placement(Size{630, 1327}, Size{630, 1290}, {0, 0, 3840, 2100}, 1.5);
  EXPECT_EQ(tall.inner, (Size{630, 1290}));
  EXPECT_EQ(tall.position, (Point{3840 - 630 - 14, 2100 - 1327 - 12}));

  // A short work area: the outer height is the work area's less 24.
  const auto short_area = main_placement(Size{420, 897}, Size{420, 860}, {0, 0, 1366, 728}, 1.0);
  EXPECT_EQ(short_area.inner.height + 37, 728 - 24);
  EXPECT_EQ(short_area.position, (Point{1366 - 420 - 14, 12}));

  // Sizes that cannot be read: 420 x 860 outer, inner the same (no frame).
  const auto unknown = main_placement(std::nullopt, std::nullopt, WORK_AREA, 1.0);
  EXPECT_EQ(unknown.inner, (Size{420, 860}));
  EXPECT_EQ(unknown.position, (Point{1920 - 420 - 14, 1040 - 860 - 12}));

  // A work area shorter than the spare room and the frame: inner height 0, never negative.
  const auto tiny = main_placement(Size{420, 897}, Size{420, 860}, {0, 0, 800, 20}, 1.0);
  EXPECT_EQ(tiny.inner.height, 0);
}

TEST(Geometry, LogicalToPhysicalRoundsAndSaturates) {
  EXPECT_EQ(to_physical(10.5), 11);
  EXPECT_EQ(to_physical(-10.5), -11);
  EXPECT_EQ(to_physical(1e12), std::numeric_limits<int>::max());
  EXPECT_EQ(to_physical(-1e12), std::numeric_limits<int>::min());
}

}  // namespace
}  // namespace zq::app
