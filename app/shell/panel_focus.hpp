#pragma once
// When the panel hides itself: once it has had the focus after being shown from the tray, losing
// the focus hides it, but not within the first 600 ms (the click on the icon that opened it may
// still take the focus away). A panel that never got the focus stays open.
//
// Thread-safe: the tray handler and the window-event hook share one record under its own lock.

#include <chrono>
#include <mutex>
#include <optional>

namespace zq::app {

inline constexpr std::chrono::milliseconds PANEL_FOCUS_GRACE{600};
// The panel is given the focus again this long after being shown, if it lost it meanwhile.
inline constexpr std::chrono::milliseconds PANEL_REFOCUS_DELAY{250};

class PanelFocus {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The panel was shown from the tray at `now`.
  void shown(TimePoint now);
  void focus_gained();
  // Whether the panel should hide now that it lost the focus.
  bool focus_lost(TimePoint now);

 private:
  std::mutex mutex_;
  std::optional<TimePoint> shown_at_;  // guarded by mutex_
  bool focused_ = false;               // guarded by mutex_
};

}  // namespace zq::app
