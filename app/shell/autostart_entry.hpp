#pragma once
// Launch at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart/orlune.desktop, the
// freedesktop autostart rules). The entry starts this program with the single argument
// "--autostart", and names the program in TryExec so that it is skipped once the program is gone.
// Present and not hidden means on.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell.hpp"

namespace zq::app {

inline constexpr const char* AUTOSTART_ARGUMENT = "--autostart";

// $XDG_CONFIG_HOME/autostart/orlune.desktop, else $HOME/.config/autostart/orlune.desktop.
std::filesystem::path autostart_entry_path(
    const std::function<const char*(const char*)>& environment);

// One argument of an Exec line, quoted when it needs to be under the desktop entry format's Exec
// quoting rules, with "%" doubled and the string escapes of the file format applied.
std::string desktop_exec_argument(std::string_view argument);

// A value of the desktop entry format's string type: "\\", line feed and tab escaped.
std::string desktop_string_value(std::string_view text);

std::string autostart_entry_text(std::string_view program);

// Whether an entry's text leaves it on: not "Hidden=true" and not "X-GNOME-Autostart-enabled=false"
// in its [Desktop Entry] group.
bool autostart_entry_enabled(std::string_view text);

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry, std::string program);
  Result<bool> is_enabled() override;
  Status enable() override;   // writes the entry (through a new file renamed over the old one)
  Status disable() override;  // removes it; a missing entry counts as success

 private:
  std::filesystem::path entry_;
  std::string program_;
};

}  // namespace zq::app
