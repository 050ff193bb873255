#pragma once
// The tray icon as a StatusNotifierItem on the session bus, for desktops whose tray is an
// indicator host (a StatusNotifierWatcher runs: KDE, GNOME with its AppIndicator extension, most
// current panels). The item is not a menu: a host's primary click arrives as Activate with the
// click's place, which opens the panel there; the menu is the GtkMenu, exported as a dbusmenu, and
// opens on the host's secondary click. The item registers with the watcher, and again whenever a
// watcher (re)appears on the bus.
//
// UI thread only.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <optional>
#include <string>

#include "app/shell/geometry.hpp"

namespace zq::app {

inline constexpr const char* STATUS_NOTIFIER_PATH = "/StatusNotifierItem";
inline constexpr const char* STATUS_NOTIFIER_MENU_PATH = "/StatusNotifierItem/menu";

class StatusNotifierItem {
 public:
  // `on_activate` gets the click's place in screen pixels, or nothing when the host gave none.
  StatusNotifierItem(GDBusConnection* bus, GtkMenu* menu, GdkPixbuf* icon, const std::string& title,
                     std::function<void(std::optional<Point>)> on_activate);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_icon(GdkPixbuf* icon);
  void set_title(const std::string& title);

  // The bus name the item is known by.
  const std::string& bus_name() const { return bus_name_; }

 private:
  static void on_method(GDBusConnection*, const char* sender, const char* path,
                        const char* interface, const char* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const char* sender, const char* path,
                               const char* interface, const char* property, GError** error,
                               gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner,
                                  gpointer self);
  void signal(const char* name, GVariant* parameters = nullptr);

  GDBusConnection* bus_;
  GtkMenu* menu_;
  std::function<void(std::optional<Point>)> on_activate_;
  std::string title_;
  GVariant* pixmaps_ = nullptr;  // a(iiay), ARGB in network byte order
  std::string bus_name_;
  guint object_ = 0;
  guint watch_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
};

// The icon as the protocol carries it: one (width, height, ARGB32 bytes, big-endian) entry.
GVariant* status_notifier_pixmaps(GdkPixbuf* icon);

}  // namespace zq::app
