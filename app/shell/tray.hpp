#pragma once
// The tray icon "main" with its menu: a StatusNotifierItem when the session has an indicator host,
// else a GtkStatusIcon (XEmbed system tray). The status icon reports left clicks with the icon's
// place; an indicator host reports its primary click as an activation, with the click's place
// when it gives one, and the indicator's menu starts with an entry that opens the panel, for hosts
// that open the menu on every click.
//
// UI thread only, except the handles, whose methods may be called from any thread.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "app/shell/geometry.hpp"
#include "app/tray/tray_icon.hpp"
#include "runtime/error.hpp"

namespace zq::app {

class Tray {
 public:
  struct Callbacks {
    std::function<void(std::string_view id)> on_menu;  // a menu entry was chosen
    std::function<void(Rect icon)>
        on_left_click;  // button released, icon rectangle in physical pixels
    // An indicator host's activation: the click's place in screen pixels, or none.
    std::function<void(std::optional<Point> at)> on_activate;
  };

  static Result<std::unique_ptr<Tray>> create(const TrayImage& image, const std::string& tooltip,
                                              bool autostart_checked, Callbacks callbacks);
  virtual ~Tray() = default;

  virtual void set_icon(const TrayImage& image) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // Whether this is an indicator (activations) rather than a status icon (left clicks).
  virtual bool is_indicator() const = 0;
  virtual std::shared_ptr<TrayHandles> handles() = 0;
};

// The image as a pixbuf (straight RGBA, as GdkPixbuf keeps it); the caller owns the reference.
GdkPixbuf* tray_pixbuf(const TrayImage& image);

// Whether the session bus has a StatusNotifierItem host (org.kde.StatusNotifierWatcher).
bool indicator_host_running();

}  // namespace zq::app
