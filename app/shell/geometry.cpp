/*
 * Works out window positions from the work area: the tray anchor gives the panel its horizontal
 * centre, while the main window's height is settled first because its top edge is derived from it.
 * Edges are summed in 64 bits and narrowed to int at the end, so coordinates near the int limits
 * do not overflow midway.
 */
#include "app/shell/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq::app {

int to_physical(double logical) {
  if (std::isnan(logical)) return 0;
  const double rounded = std::round(logical);
  // The range is tested while the value is still a double, since casting an out-of-range double to
  // int is undefined. Infinities end at the limits too.
  if (rounded <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (rounded >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(rounded);
}

Point tray_anchor(const Rect& icon) {
  const std::int64_t cx = static_cast<std::int64_t>(icon.x) + icon.width / 2;
  return {static_cast<int>(std::clamp<std::int64_t>(cx, std::numeric_limits<int>::min(),
                                                    std::numeric_limits<int>::max())),
          icon.y};
}

Point panel_position(Point anchor, std::optional<Size> panel_outer, const Rect& work_area) {
  const Size panel = panel_outer.value_or(PANEL_INNER_SIZE);
  const std::int64_t lower = static_cast<std::int64_t>(work_area.x) + PANEL_MARGIN;
  const std::int64_t upper =
      static_cast<std::int64_t>(work_area.x) + work_area.width - panel.width - PANEL_MARGIN;
  const std::int64_t centred = static_cast<std::int64_t>(anchor.x) - panel.width / 2;
  // The lower bound is applied last, so it wins. For a work area from 0 to 1920 and a 320-wide
  // panel, an anchor at 1900 gives 1740, cut to 1588.
  const std::int64_t x = std::max(lower, std::min(centred, upper));
  const std::int64_t y =
      static_cast<std::int64_t>(work_area.y) + work_area.height - panel.height - PANEL_MARGIN;
  return {static_cast<int>(x), static_cast<int>(y)};
}

MainPlacement main_placement(std::optional<Size> outer, std::optional<Size> inner,
                             const Rect& work_area, double scale) {
  const Size o = outer.value_or(MAIN_INNER_SIZE);
  const Size i = inner.value_or(o);
  const std::int64_t frame = std::max(0, o.height - i.height);
  const std::int64_t room =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(work_area.height) - MAIN_HEIGHT_SPARE);
  const double wanted = static_cast<double>(frame) + MAIN_INNER_SIZE.height * scale;
  const std::int64_t natural = wanted > 0 ? static_cast<std::int64_t>(wanted) : 0;
  // With a 40-pixel frame, scale 1 and a work area 800 high, 776 wins over 900: the inner height
  // becomes 736 and the top edge lies 12 below the area's top.
  const std::int64_t target = std::min(room, natural);
  MainPlacement placement;
  placement.inner = {i.width, static_cast<int>(std::max<std::int64_t>(0, target - frame))};
  placement.position = {static_cast<int>(static_cast<std::int64_t>(work_area.x) + work_area.width -
                                         o.width - MAIN_RIGHT_MARGIN),
                        static_cast<int>(static_cast<std::int64_t>(work_area.y) + work_area.height -
                                         target - MAIN_BOTTOM_MARGIN)};
  return placement;
}

}  // namespace zq::app
