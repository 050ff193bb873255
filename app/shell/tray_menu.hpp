#pragma once
// The tray menu's entries and what its choices do, apart from the toolkit that shows it.

#include <array>
#include <string_view>
#include <vector>

#include "app/core.hpp"
#include "app/shell.hpp"

namespace zq::app {

struct TrayMenuEntry {
  enum class Kind { Item, Check, Separator };
  std::string_view id;  // empty for separators
  Kind kind = Kind::Item;
  std::string_view text_key;  // the text at start, looked up with ui_text
  bool enabled = true;
};

inline constexpr std::array<TrayMenuEntry, 7> TRAY_MENU = {{
    {"power", TrayMenuEntry::Kind::Item, "win_connect", true},
    {"line", TrayMenuEntry::Kind::Item, "state_disconnected", false},
    {"", TrayMenuEntry::Kind::Separator, "", false},
    {"open", TrayMenuEntry::Kind::Item, "win_open", true},
    {"autostart", TrayMenuEntry::Kind::Check, "win_autostart", true},
    {"", TrayMenuEntry::Kind::Separator, "", false},
    {"quit", TrayMenuEntry::Kind::Item, "win_quit", true},
}};

// An indicator host may open the menu on every click and never report one: there the menu starts
// with an entry that opens the panel, and a separator.
inline constexpr std::string_view TRAY_PANEL_ENTRY = "panel";
inline constexpr std::array<TrayMenuEntry, 2> INDICATOR_MENU_TOP = {{
    {TRAY_PANEL_ENTRY, TrayMenuEntry::Kind::Item, "win_open_panel", true},
    {"", TrayMenuEntry::Kind::Separator, "", false},
}};

// The menu's entries in order: TRAY_MENU, after INDICATOR_MENU_TOP for an indicator.
std::vector<TrayMenuEntry> tray_menu(bool indicator);

// The set-up step's launch-at-login bookkeeping. A first start after the one-time offer was taken
// stores "autostart" as true; while the setting is true, a missing registration is put back (an
// update may have removed it). Returns whether the registration is on now (the menu's first check
// mark; off when it cannot be told).
bool settle_autostart(Core& core, Autostart& autostart);

// The "autostart" menu choice: on becomes off, off (or unknown) becomes on; the new state is
// stored as the setting "autostart". Failures to change the registration are ignored.
void toggle_autostart(Core& core, Autostart& autostart);

}  // namespace zq::app
