/*
 * Remembers the latest showing and whether focus followed it, so that a focus loss counts only
 * after both and the grace period.
 */
#include "app/shell/panel_focus.hpp"

namespace zq::app {

void PanelFocus::shown(TimePoint now) {
  std::lock_guard lock(mutex_);
  shown_at_ = now;
  focused_ = false;
}

void PanelFocus::focus_gained() {
  std::lock_guard lock(mutex_);
  if (shown_at_) focused_ = true;
}

bool PanelFocus::focus_lost(TimePoint now) {
  std::lock_guard lock(mutex_);
  if (!shown_at_ || !focused_) return false;
  return now - *shown_at_ >= PANEL_FOCUS_GRACE;
}

}  // namespace zq::app
