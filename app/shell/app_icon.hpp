#pragma once
// The application's icon (app/icons/orlune.svg, compiled in): the windows' default icon. The
// package installs the same file, and PNGs drawn from it, into the hicolor icon theme.

#include <gtk/gtk.h>

#include <string_view>

namespace zq::app {

extern const std::string_view APP_ICON_SVG;

// Sets the icon, drawn at the sizes window managers pick from, as every window's default. Leaves
// the default alone when librsvg cannot draw it.
void set_default_window_icon();

}  // namespace zq::app
