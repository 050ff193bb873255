/*
 * Puts a tray icon on the session bus and turns what a host sends back into a callback or a GTK
 * menu. Construction builds the whole bus presence in a fixed order: menu server, item object, bus
 * name, then the watch that leads to registration. From there GDBus drives it: reads are answered
 * from the stored title and pixmaps, and clicks reach the callback or the menu. A setter changes
 * the stored value first and then emits a signal, which carries no data, so hosts read the
 * property again. The callbacks get a raw pointer to the item, so the destructor has to detach
 * them before it frees anything.
 */
#include "app/shell/status_notifier.hpp"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include <atomic>

namespace zq::app {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";

// GDBus checks incoming calls and property reads against this description before the handlers run,
// so names and types here must agree with on_method and on_property. A property added without its
// own branch there is answered with an empty string, which fits type "s" only.
constexpr const char* ITEM_XML = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Parsed on first use and kept for the life of the process. The node is used unchecked, so
// ITEM_XML must stay valid XML with the item's interface first.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  return node->interfaces[0];
}

// An array without children has nothing to infer its type from, so the element type is given.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A host that knows no place sends 0, 0 (keyboard activation, or a host that hides it).
std::optional<Point> click_point(GVariant* parameters) {
  gint32 x = 0, y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  if (x == 0 && y == 0) return std::nullopt;
  return Point{x, y};
}

// Blocks for up to one second. Errors and the content of the reply are dropped, so a failed call
// looks the same to the caller as a successful one. Floating parameters are consumed by the call.
void bus_call(GDBusConnection* bus, const char* method, GVariant* parameters) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

// Does not wait: without a callback nobody learns whether the watcher took the item. The watcher's
// bus name is also its interface name, hence the repeated argument.
void register_with_watcher(GDBusConnection* bus, const std::string& name) {
  g_dbus_connection_call(bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace

// Returns a full reference, not a floating one, which the caller must unref. The icon is only
// read, so the caller keeps its own.
GVariant* status_notifier_pixmaps(GdkPixbuf* icon) {
  const int width = gdk_pixbuf_get_width(icon);
  const int height = gdk_pixbuf_get_height(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const int channels = gdk_pixbuf_get_n_channels(icon);
  const bool alpha = gdk_pixbuf_get_has_alpha(icon);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  GByteArray* argb = g_byte_array_sized_new(static_cast<guint>(width * height * 4));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows are stepped by the stride, because a row may end in padding that width * channels
      // would miss.
      const guchar* p = pixels + y * stride + x * channels;
      // GdkPixbuf stores R, G, B and an optional A; the protocol wants A first. An opaque pixel
      // 10, 20, 30 becomes 255, 10, 20, 30. Writing single bytes keeps the order the same on any
      // machine.
      const guchar pixel[4] = {alpha ? p[3] : guchar{255}, p[0], p[1], p[2]};
      g_byte_array_append(argb, pixel, 4);
    }
  }
  GBytes* bytes = g_byte_array_free_to_bytes(argb);
  GVariant* data = g_variant_new_from_bytes(G_VARIANT_TYPE("ay"), bytes, TRUE);
  // The variant holds its own reference to the bytes.
  g_bytes_unref(bytes);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // "@ay" takes the ready-made variant and consumes its floating reference, so data needs no
  // unref.
  g_variant_builder_add(&builder, "(ii@ay)", width, height, data);
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, GtkMenu* menu, GdkPixbuf* icon,
                                       const std::string& title,
                                       std::function<void(std::optional<Point>)> on_activate)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      menu_(GTK_MENU(g_object_ref(menu))),
      on_activate_(std::move(on_activate)),
      title_(title),
      pixmaps_(status_notifier_pixmaps(icon)) {
  // The name hosts know the item by: one per item of this process.
  static std::atomic<int> items{0};
  // The counter is raised before use: process 4242 names its first item
  // org.kde.StatusNotifierItem-4242-1 and its second one ends in -2.
  bus_name_ =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++items);

  // The menu's entries, labels, sensitivity and check marks follow the GtkMenu; a host's click on
  // an entry activates the GtkMenuItem.
  menu_server_ = dbusmenu_server_new(STATUS_NOTIFIER_MENU_PATH);
  DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(GTK_WIDGET(menu_));
  dbusmenu_server_set_root(menu_server_, root);
  // The server keeps the root alive from here on.
  g_object_unref(root);

  // There is no setter, as every property in ITEM_XML is read-only.
  static const GDBusInterfaceVTable vtable = {
      &StatusNotifierItem::on_method, &StatusNotifierItem::on_property, nullptr, {}};
  // The object is in place before the name is requested, so a host that finds the name can already
  // read the properties. The id is 0 when registration fails, which the destructor checks.
  object_ = g_dbus_connection_register_object(bus_, STATUS_NOTIFIER_PATH, item_interface(), &vtable,
                                              this, nullptr, nullptr);
  // The name is owned before any watcher hears of it: a watcher checks it at once.
  bus_call(bus_, "RequestName", g_variant_new("(su)", bus_name_.c_str(), 0u));
  // Registers now if a watcher runs, and again whenever one starts (a restarted panel).
  watch_ = g_bus_watch_name_on_connection(bus_, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          &StatusNotifierItem::on_watcher_appeared, nullptr, this,
                                          nullptr);
}

// The watch goes first, so that no watcher appearing later calls back into a dying item, and the
// object is unregistered before the pixmaps and menu its handlers use are released. Releasing the
// name may block for up to a second.
StatusNotifierItem::~StatusNotifierItem() {
  g_bus_unwatch_name(watch_);
  bus_call(bus_, "ReleaseName", g_variant_new("(s)", bus_name_.c_str()));
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  g_object_unref(menu_server_);
  g_variant_unref(pixmaps_);
  g_object_unref(menu_);
  g_object_unref(bus_);
}

void StatusNotifierItem::set_icon(GdkPixbuf* icon) {
  g_variant_unref(pixmaps_);
  pixmaps_ = status_notifier_pixmaps(icon);
  signal("NewIcon");
}

// The title is served both as Title and as the heading of ToolTip, so both are announced.
void StatusNotifierItem::set_title(const std::string& title) {
  title_ = title;
  signal("NewTitle");
  signal("NewToolTip");
}

// Without a destination the signal is broadcast to whoever listens. Null parameters stand for a
// signal without arguments.
void StatusNotifierItem::signal(const char* name, GVariant* parameters) {
  g_dbus_connection_emit_signal(bus_, nullptr, STATUS_NOTIFIER_PATH, ITEM_INTERFACE, name,
                                parameters, nullptr);
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection* bus, const char*, const char*,
                                             gpointer data) {
  register_with_watcher(bus, static_cast<StatusNotifierItem*>(data)->bus_name_);
}

// Each call ends in an empty reply, also for methods that do nothing, so the host is not left
// waiting. Activate replies only after the callback has returned, so a slow callback delays the
// host.
void StatusNotifierItem::on_method(GDBusConnection*, const char*, const char*, const char*,
                                   const char* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string_view name = method;
  if (name == "Activate") {
    if (self->on_activate_) self->on_activate_(click_point(parameters));
  } else if (name == "ContextMenu") {
    // A host that draws no menu of its own asks the item to show it.
    gtk_menu_popup_at_pointer(self->menu_, nullptr);
  }
  // SecondaryActivate (a middle click) and Scroll have nothing to do here.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierItem::on_property(GDBusConnection*, const char*, const char*, const char*,
                                          const char* property, GError**, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("orlune");
  if (name == "Title") return g_variant_new_string(self->title_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  // GDBus releases the value it is given, so it gets a reference of its own and pixmaps_ survives
  // the read.
  if (name == "IconPixmap") return g_variant_ref(self->pixmaps_);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  if (name == "ToolTip") {
    // The fields are icon name, icon pixmaps, heading and body; only the heading is filled.
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->title_.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(STATUS_NOTIFIER_MENU_PATH);
  return g_variant_new_string("");  // the icon names: the pixmaps carry the icon
}

}  // namespace zq::app
