/*
 * Pins down when losing focus hides the panel, with made-up time points instead of waiting: it has
 * to be shown, then gain focus, and 600 ms must have passed since the showing.
 */
#include "app/shell/panel_focus.hpp"

#include <gtest/gtest.h>

namespace zq::app {
namespace {

using namespace std::chrono_literals;
const PanelFocus::TimePoint T0{};

TEST(PanelFocus, LosingFocusHidesOnlyAfterTheGraceAndOnceFocused) {
  const struct {
    const char* name;
    bool shown;
    bool gained;
    std::chrono::milliseconds lost_after;
    bool hides;
  } cases[] = {
      {"599 ms after showing stays", true, true, 599ms, false},
      {"600 ms after showing hides", true, true, 600ms, true},
      {"never focused stays", true, false, 5000ms, false},
      {"never shown from the tray stays", false, true, 5000ms, false},
  };
  for (const auto& c : cases) {
    PanelFocus focus;
    if (c.shown) focus.shown(T0);
    if (c.gained) focus.focus_gained();
    EXPECT_EQ(focus.focus_lost(T0 + c.lost_after), c.hides) << c.name;
  }
}

TEST(PanelFocus, ShowingAgainStartsOver) {
  PanelFocus focus;
  focus.shown(T0);
  focus.focus_gained();
  focus.shown(T0 + 10s);  // focus not yet gained since this showing
  EXPECT_FALSE(focus.focus_lost(T0 + 20s));
  focus.focus_gained();
  // This is 10.1 s after the first showing but 100 ms after the second, so the grace must count
  // from the latest one.
  EXPECT_FALSE(focus.focus_lost(T0 + 10s + 100ms));
  EXPECT_TRUE(focus.focus_lost(T0 + 10s + 600ms));
}

}  // namespace
}  // namespace zq::app
