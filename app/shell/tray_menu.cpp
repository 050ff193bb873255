/*
 * Builds the menu's entry list and keeps the stored "autostart" setting and the actual
 * registration in step.
 */
#include "app/shell/tray_menu.hpp"

#include "app/app_log.hpp"

namespace zq::app {

// Gives seven entries for a status icon and nine for an indicator.
std::vector<TrayMenuEntry> tray_menu(bool indicator) {
  std::vector<TrayMenuEntry> entries;
  if (indicator) entries.assign(INDICATOR_MENU_TOP.begin(), INDICATOR_MENU_TOP.end());
  entries.insert(entries.end(), TRAY_MENU.begin(), TRAY_MENU.end());
  return entries;
}

bool settle_autostart(Core& core, Autostart& autostart) {
  const bool has_setting =
      core.with_state([](CoreState& state) { return state.settings.contains("autostart"); });
  // An absent key differs from a stored false: only the absent one is filled in, so a user who
  // turned autostart off is left alone.
  if (!has_setting && core.setting_bool("autostart_offered")) core.set_setting("autostart", true);
  if (core.setting_bool("autostart")) {
    auto on = autostart.is_enabled();
    if (!on || !*on) {
      app_log("autostart: put back after an update");
      (void)autostart.enable();
    }
  }
  // Asks again, because enable() may have failed and its result is ignored.
  auto now = autostart.is_enabled();
  return now && *now;
}

void toggle_autostart(Core& core, Autostart& autostart) {
  auto on = autostart.is_enabled();
  const bool turn_on = !(on && *on);
  if (turn_on) {
    (void)autostart.enable();
  } else {
    (void)autostart.disable();
  }
  core.set_setting("autostart", turn_on);
}

}  // namespace zq::app
