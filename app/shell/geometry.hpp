#pragma once
// Where the panel and the main window go: the panel above the tray icon inside the monitor's work
// area, the main window at the bottom right of its monitor. Everything in physical pixels.

#include <cstdint>
#include <optional>

namespace zq::app {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Logical sizes of the two windows.
inline constexpr Size MAIN_INNER_SIZE{420, 860};
inline constexpr Size MAIN_MIN_INNER_SIZE{380, 640};
inline constexpr Size PANEL_INNER_SIZE{320, 520};

inline constexpr int PANEL_MARGIN = 12;        // from the work area's edges
inline constexpr int MAIN_RIGHT_MARGIN = 14;   // right edge of "main" inside the work area
inline constexpr int MAIN_BOTTOM_MARGIN = 12;  // bottom edge of "main" inside the work area
inline constexpr int MAIN_HEIGHT_SPARE = 24;   // work-area height that "main" leaves free

// A logical value in physical pixels: rounded to the nearest whole pixel and saturated to the
// 32-bit signed range.
int to_physical(double logical);

// The point the panel is placed from: the middle of the icon's top edge (width / 2 truncating).
Point tray_anchor(const Rect& icon);

// The panel's top-left corner: centred on the anchor, at least 12 pixels inside the work area's
// left and right edges (the left one wins when the area is too narrow), its bottom 12 pixels above
// the work area's bottom. Without the panel's outer size 320 x 520 is used.
Point panel_position(Point anchor, std::optional<Size> panel_outer, const Rect& work_area);

struct MainPlacement {
  Size inner;      // the new inner size
  Point position;  // the new top-left corner of the outer frame
  friend bool operator==(const MainPlacement&, const MainPlacement&) = default;
};

// The main window's size and place: 860 logical pixels of inner height (scaled), but never taller
// than the work area less 24 pixels; right edge 14 and bottom edge 12 pixels inside the work area.
// Without the outer size 420 x 860 is used, without the inner size the outer one.
MainPlacement main_placement(std::optional<Size> outer, std::optional<Size> inner,
                             const Rect& work_area, double scale);

}  // namespace zq::app
