// GtkStatusIcon is deprecated in GTK 3 but is the only tray left where no indicator host runs.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "app/shell/tray.hpp"

#include <gtk/gtk.h>

#include <array>

#include "app/shell/status_notifier.hpp"
#include "app/shell/tray_menu.hpp"
#include "app/shell/ui_thread.hpp"
#include "app/ui_text.hpp"

namespace zq::app {
namespace {

// The menu and the entries that status updates change.
struct Menu {
  // The one widget here that holds a reference of its own; the item pointers below are borrowed
  // and valid as long as the menu keeps its items.
  GtkWidget* menu = nullptr;
  GtkWidget* power = nullptr;
  GtkWidget* line = nullptr;
  GtkWidget* autostart = nullptr;
  // Kept so that the handler can be blocked while code, not the user, changes the check mark.
  gulong autostart_handler = 0;
};

// Data for one item's signal handler. The signal connection owns it, while `on_menu` points to a
// function owned by the tray, which must outlive the connection.
struct MenuChoice {
  std::function<void(std::string_view)>* on_menu;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<MenuChoice*>(data);
  if (*choice->on_menu) (*choice->on_menu)(choice->id);
}

// Turns the entry list into GTK widgets and returns them with one reference on the menu, which the
// caller must release. Entries with an id report their choice through `on_menu`; separators have
// none and are not connected.
Menu build_menu(bool autostart_checked, bool indicator,
                std::function<void(std::string_view)>* on_menu) {
  Menu m;
  m.menu = gtk_menu_new();
  // A new widget has only a floating reference. Taking it over makes the menu last until the tray
  // releases it, as no container holds it.
  g_object_ref_sink(m.menu);
  for (const auto& entry : tray_menu(indicator)) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case TrayMenuEntry::Kind::Separator: item = gtk_separator_menu_item_new(); break;
      case TrayMenuEntry::Kind::Check:
        item = gtk_check_menu_item_new_with_label(ui_text(entry.text_key).c_str());
        // Done before the handler is connected, because changing the mark emits "activate" and
        // would look like a user's choice.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), autostart_checked);
        break;
      case TrayMenuEntry::Kind::Item:
        item = gtk_menu_item_new_with_label(ui_text(entry.text_key).c_str());
        break;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    if (!entry.id.empty()) {
      auto* choice = new MenuChoice{on_menu, std::string(entry.id)};
      // The destroy callback frees the choice when the handler goes away, so nothing else may
      // delete it.
      const gulong handler = g_signal_connect_data(
          item, "activate", G_CALLBACK(on_activate), choice,
          [](gpointer d, GClosure*) { delete static_cast<MenuChoice*>(d); }, GConnectFlags(0));
      // MenuHandles uses these three pointers without a null check, so the ids here must stay in
      // step with TRAY_MENU.
      if (entry.id == "power") m.power = item;
      if (entry.id == "line") m.line = item;
      if (entry.id == "autostart") {
        m.autostart = item;
        m.autostart_handler = handler;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m.menu), item);
  }
  // Makes the items visible but does not open the menu; without it the menu would pop up with
  // nothing in it.
  gtk_widget_show_all(m.menu);
  return m;
}

// The handles hand every change to the UI thread; the menu outlives them (it lives as long as the
// process, and nothing posted runs once the loop has ended).
class MenuHandles final : public TrayHandles {
 public:
  explicit MenuHandles(Menu* menu) : menu_(menu) {}
  void set_power_text(const std::string& text) override {
    // The text is captured by value because the caller's string may be gone when the posted work
    // runs.
    ui_post([m = menu_, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(m->power), text.c_str()); });
  }
  void set_power_enabled(bool enabled) override {
    ui_post([m = menu_, enabled] { gtk_widget_set_sensitive(m->power, enabled); });
  }
  void set_line_text(const std::string& text) override {
    ui_post([m = menu_, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(m->line), text.c_str()); });
  }
  void set_autostart_checked(bool checked) override {
    // With the handler active, a changed mark would run on_activate and report "autostart" as
    // chosen, which could toggle the registration again.
    ui_post([m = menu_, checked] {
      // Setting the mark must not count as the user's choice.
      g_signal_handler_block(m->autostart, m->autostart_handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(m->autostart), checked);
      g_signal_handler_unblock(m->autostart, m->autostart_handler);
    });
  }

 private:
  Menu* menu_;
};

// What both kinds of tray share: the callbacks, the menu and the handles. The menu items point to
// `on_menu_` and the handles point to `menu_`, so an object of this class must stay at one
// address; create() keeps it on the heap.
class TrayBase : public Tray {
 public:
  TrayBase(bool autostart_checked, Callbacks callbacks, bool indicator)
      : callbacks_(std::move(callbacks)) {
    on_menu_ = callbacks_.on_menu;
    // `on_menu_` must be set up before this call, which stores its address in the items.
    menu_ = build_menu(autostart_checked, indicator, &on_menu_);
    handles_ = std::make_shared<MenuHandles>(&menu_);
  }
  // Runs after the derived class has released its icon or item, so the menu outlasts whatever
  // shows it.
  ~TrayBase() override { g_object_unref(menu_.menu); }
  std::shared_ptr<TrayHandles> handles() override { return handles_; }

 protected:
  Callbacks callbacks_;
  std::function<void(std::string_view)> on_menu_;
  Menu menu_;
  std::shared_ptr<TrayHandles> handles_;
};

class StatusIconTray final : public TrayBase {
 public:
  StatusIconTray(const TrayImage& image, const std::string& tooltip, bool checked,
                 Callbacks callbacks)
      : TrayBase(checked, std::move(callbacks), false) {
    GdkPixbuf* pixbuf = tray_pixbuf(image);
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    // The status icon keeps its own reference to the pixbuf, so the one from tray_pixbuf is
    // dropped here.
    g_object_unref(pixbuf);
    gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
    gtk_status_icon_set_title(icon_, "Orlune");
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&StatusIconTray::on_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&StatusIconTray::on_popup), this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }
  ~StatusIconTray() override {
    // The handlers carry a raw `this`. Disconnecting first means no signal can reach a destroyed
    // object, even if something else still holds the icon.
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
  }
  void set_icon(const TrayImage& image) override {
    GdkPixbuf* pixbuf = tray_pixbuf(image);
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
  }
  void set_tooltip(const std::string& text) override {
    gtk_status_icon_set_tooltip_text(icon_, text.c_str());
  }
  bool is_indicator() const override { return false; }

 private:
  // Reports the release of the left button with the icon's rectangle. Other buttons and an unknown
  // icon position return FALSE, which leaves the event to other handlers.
  static gboolean on_release(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    if (event->button != 1 || event->type != GDK_BUTTON_RELEASE) return FALSE;
    GdkRectangle area{};
    GdkScreen* screen = nullptr;
    if (!gtk_status_icon_get_geometry(icon, &screen, &area, nullptr)) return FALSE;
    // GDK coordinates are logical; the placement works in physical pixels.
    const double scale =
        screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
    // At scale 2 an icon at 10, 20 of size 24 by 24 passes 20, 40, 48 and 48 to to_physical.
    // Without a screen the scale is 1.
    const Rect rect{to_physical(area.x * scale), to_physical(area.y * scale),
                    to_physical(area.width * scale), to_physical(area.height * scale)};
    if (self->callbacks_.on_left_click) self->callbacks_.on_left_click(rect);
    return TRUE;
  }
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    // A null event tells GTK to use the event being handled now, so the button and time arguments
    // are not needed.
    gtk_menu_popup_at_pointer(GTK_MENU(self->menu_.menu), nullptr);
  }

  GtkStatusIcon* icon_ = nullptr;
};

class IndicatorTray final : public TrayBase {
 public:
  IndicatorTray(GDBusConnection* bus, const TrayImage& image, const std::string& tooltip,
                bool checked, Callbacks callbacks)
      : TrayBase(checked, std::move(callbacks), true) {
    GdkPixbuf* pixbuf = tray_pixbuf(image);
    // The base has already built `menu_` and taken over `callbacks`, so the activation callback
    // must come from `callbacks_`, not from the moved-from parameter.
    item_ = std::make_unique<StatusNotifierItem>(bus, GTK_MENU(menu_.menu), pixbuf, tooltip,
                                                 callbacks_.on_activate);
    g_object_unref(pixbuf);
  }
  void set_icon(const TrayImage& image) override {
    GdkPixbuf* pixbuf = tray_pixbuf(image);
    item_->set_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  void set_tooltip(const std::string& text) override { item_->set_title(text); }
  bool is_indicator() const override { return true; }

 private:
  // Destroyed before the base class part, so the item goes away while its menu still exists.
  std::unique_ptr<StatusNotifierItem> item_;
};

}  // namespace

// Expects tightly packed rows of four bytes per pixel: an image 22 pixels wide has 88 bytes per
// row, and 22 rows need 1936 bytes. g_bytes_new copies them, so the pixbuf does not depend on
// `image` afterwards.
GdkPixbuf* tray_pixbuf(const TrayImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

namespace {

// The session bus when an indicator host runs on it; the caller owns the reference.
GDBusConnection* indicator_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  // Blocks the calling thread for at most one second. An error, a timeout or a reply of another
  // type gives null, which counts as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  // Must be a gboolean, not a bool: g_variant_get writes a whole gboolean through the pointer.
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  // Drops the reference and sets `bus` to null, so the return below reports that there is no host.
  if (!owned) g_clear_object(&bus);
  return bus;
}

}  // namespace

bool indicator_host_running() {
  GDBusConnection* bus = indicator_bus();
  if (bus) g_object_unref(bus);
  // Only compares the pointer; the connection itself is not used after its reference is released.
  return bus != nullptr;
}

// Looks for a host once, so the kind of tray stays fixed for the life of the returned object even
// if a host starts or stops later.
Result<std::unique_ptr<Tray>> Tray::create(const TrayImage& image, const std::string& tooltip,
                                           bool autostart_checked, Callbacks callbacks) {
  if (GDBusConnection* bus = indicator_bus()) {
    auto tray = std::unique_ptr<Tray>(
        new IndicatorTray(bus, image, tooltip, autostart_checked, std::move(callbacks)));
    g_object_unref(bus);
    return tray;
  }
  return std::unique_ptr<Tray>(
      new StatusIconTray(image, tooltip, autostart_checked, std::move(callbacks)));
}

}  // namespace zq::app
