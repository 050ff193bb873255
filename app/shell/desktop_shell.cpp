/*
 * Connects the pages, the tray and the windows to the application. Page calls come in through the
 * web views and leave as commands, tray callbacks open windows or start tasks, and requests from
 * other threads are posted to the UI thread. Both windows are built once in setup and afterwards
 * only hidden and shown, so their pages stay loaded. GTK's sizes and positions are logical while
 * the placement helpers work in physical pixels, so values are multiplied by the monitor's scale
 * on the way in and divided on the way out.
 */
#include "app/shell/desktop_shell.hpp"

#include <libnotify/notify.h>

#include <algorithm>
#include <memory>

#include "app/app_log.hpp"
#include "app/commands.hpp"
#include "app/shell/app_icon.hpp"
#include "app/shell/tray_menu.hpp"
#include "app/shell/ui_thread.hpp"
#include "app/tasks.hpp"

namespace zq::app {
namespace {

constexpr const char* WINDOW_TITLE = "Orlune";
constexpr const char* WINDOW_CSS = "window { background-color: #000000; }";

// GTK 3 scales all monitors alike; its coordinates are logical.
int ui_scale() {
  // A display may name no primary monitor, so the first one stands in; with no monitor at all the
  // scale is 1.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

// At scale 2 a logical work area of 1920 by 1040 becomes 3840 by 2080.
Rect physical_work_area(GdkMonitor* monitor, int scale) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

// The user cannot resize the panel: its smallest and largest size are the same. (A window that
// is not resizable in GTK's sense sizes itself to its content, which a web view does not report.)
void fix_panel_size(GtkWindow* panel, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = PANEL_INNER_SIZE.width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(panel, nullptr, &hints,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// The provider applies to this one widget, not to its children. The style context takes its own
// reference, so the local one is dropped.
void style_window(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, WINDOW_CSS, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

// The call handler captures `this`, so the web views must not outlive the shell.
DesktopShell::DesktopShell(Options options) : options_(std::move(options)) {
  WebViews::Options view_options;
  view_options.storage_dir = options_.storage_dir;
  view_options.open_external = options_.open_external;
  view_options.on_call = [this](const std::string& label, BridgeCall call,
                                std::function<void(std::string)> answer) {
    on_page_call(label, std::move(call), std::move(answer));
  };
  views_ = std::make_unique<WebViews>(std::move(view_options));
}

// The tray goes first, since its callbacks capture `this` and use the windows. The web views
// object goes last, after the windows that contain its views.
DesktopShell::~DesktopShell() {
  tray_.reset();
  if (main_) gtk_widget_destroy(main_);
  if (panel_) gtk_widget_destroy(panel_);
  views_.reset();
}

Status DesktopShell::setup(bool autostart_launch, const std::function<void()>& start_background) {
  App& app = *app_;
  app_log("setup");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  set_default_window_icon();

  // The result becomes the initial state of the menu's autostart entry.
  const bool checked = settle_autostart(app.core, app.autostart);
  const bool light = app.core.with_state([](CoreState& s) { return s.light_theme; });
  Tray::Callbacks callbacks;
  callbacks.on_menu = [this](std::string_view id) { on_menu(id); };
  callbacks.on_left_click = [this](Rect icon) { on_tray_click(icon); };
  callbacks.on_activate = [this](std::optional<Point> at) { on_tray_activate(at); };
  // Without a tray, set-up stops here, before a window exists, and the error makes run_setup end
  // the program with 1.
  auto tray = Tray::create(render_tray_icon(0, light), WINDOW_TITLE, checked, std::move(callbacks));
  if (!tray) return std::move(tray).error();
  tray_ = std::move(*tray);
  app.core.set_tray(tray_->handles());
  app_log("tray");

  panel_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(panel_), WINDOW_TITLE);
  gtk_window_set_default_size(GTK_WINDOW(panel_), PANEL_INNER_SIZE.width, PANEL_INNER_SIZE.height);
  fix_panel_size(GTK_WINDOW(panel_), PANEL_INNER_SIZE.height);
  gtk_window_set_decorated(GTK_WINDOW(panel_), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(panel_), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(panel_), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(panel_), TRUE);
  style_window(panel_);
  GtkWidget* panel_view = GTK_WIDGET(views_->create("panel", "panel.html"));
  gtk_container_add(GTK_CONTAINER(panel_), panel_view);
  // Only the child is shown. The window itself stays hidden until a tray click, and showing a
  // window later does not show its children.
  gtk_widget_show(panel_view);
  g_signal_connect(panel_, "focus-in-event", G_CALLBACK(&DesktopShell::on_panel_focus_in), this);
  g_signal_connect(panel_, "focus-out-event", G_CALLBACK(&DesktopShell::on_panel_focus_out), this);
  // Hiding in place of destroying keeps panel_ valid for the next click.
  g_signal_connect(panel_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  app_log("panel");

  main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(main_), WINDOW_TITLE);
  gtk_window_set_default_size(GTK_WINDOW(main_), MAIN_INNER_SIZE.width, MAIN_INNER_SIZE.height);
  // Only a smallest size is set, so unlike the panel this window can be resized.
  GdkGeometry hints{};
  hints.min_width = MAIN_MIN_INNER_SIZE.width;
  hints.min_height = MAIN_MIN_INNER_SIZE.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(main_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  style_window(main_);
  GtkWidget* main_view = GTK_WIDGET(views_->create("main", "index.html"));
  gtk_container_add(GTK_CONTAINER(main_), main_view);
  gtk_widget_show(main_view);
  g_signal_connect(main_, "delete-event", G_CALLBACK(&DesktopShell::on_main_delete), this);
  app_log("main");

  // Showing the window and starting the background work come last, when the tray and both windows
  // are in place.
  if (!autostart_launch) show_window_now();
  if (start_background) start_background();
  app_log("setup done");
  return {};
}

// Gives null for an unknown label, and for both windows until setup has created them.
GtkWindow* DesktopShell::window(const std::string& label) const {
  if (label == "main") return main_ ? GTK_WINDOW(main_) : nullptr;
  if (label == "panel") return panel_ ? GTK_WINDOW(panel_) : nullptr;
  return nullptr;
}

// The name is copied because the view may be gone when the posted work runs. Success means only
// that the event was queued.
Status DesktopShell::emit(std::string_view event, const std::string& payload_json) {
  ui_post([this, event = std::string(event), payload_json] { views_->emit(event, payload_json); });
  return {};
}

void DesktopShell::set_tray_tooltip(const std::string& text) {
  ui_post([this, text] {
    // Tested when the work runs, not when it is posted, as a request can come before setup has
    // made the tray.
    if (tray_) tray_->set_tooltip(text);
  });
}

void DesktopShell::set_tray_icon(const TrayImage& image) {
  ui_post([this, image] {
    if (tray_) tray_->set_icon(image);
  });
}

void DesktopShell::show_window() {
  ui_post([this] { show_window_now(); });
}

void DesktopShell::hide_panel_window() {
  ui_post([this] { hide_panel_now(); });
}

void DesktopShell::set_panel_height(double height) {
  ui_post([this, height] {
    if (!panel_) return;
    // A page's number, so kept within what a window can be.
    const int logical = std::clamp(to_physical(height), 1, 16384);
    GtkWindow* panel = GTK_WINDOW(panel_);
    // The size hints must change before the resize: they still pin the old height as both smallest
    // and largest.
    fix_panel_size(panel, logical);
    gtk_window_resize(panel, PANEL_INNER_SIZE.width, logical);
    // A panel placed above the tray keeps its bottom edge where it was placed.
    if (panel_anchor_ && gtk_widget_get_visible(panel_)) {
      // With the bottom edge at 1040, a height of 300 puts the top at 740, and a height of 500
      // puts it at 540. A hidden panel is not moved, because the next tray click places it anew.
      gtk_window_move(panel, panel_anchor_->x, panel_anchor_->y - logical);
    }
  });
}

void DesktopShell::notify(const std::string& title, const std::string& body) {
  ui_post([title, body] {
    // Without a successful notify_init the message is dropped.
    if (!notify_is_initted()) return;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_show(n,
                             nullptr);  // no notification server: nothing shown, nothing reported
    g_object_unref(n);
  });
}

void DesktopShell::exit(int code) {
  // -1 stands for no code yet, so the exchange succeeds only for the first caller and later codes
  // are ignored. Codes must not be negative, because exit_code reports those as none.
  int expected = -1;
  exit_code_.compare_exchange_strong(expected, code);
  ui_post([] { gtk_main_quit(); });
}

std::optional<int> DesktopShell::exit_code() const {
  const int code = exit_code_.load();
  return code < 0 ? std::nullopt : std::optional(code);
}

void DesktopShell::request_text(TextAnswer answer) {
  // The toolkit answers from the main loop once the selection's owner has sent the text (or
  // failed to); no nested loop runs meanwhile.
  auto request = [answer = std::move(answer)]() mutable {
    // The answer moves to the heap because the reply arrives after this function has returned; the
    // callback takes it back into a unique_ptr, which frees it after the call. Null text, meaning
    // no text could be had, becomes nullopt. As the answer is moved out, the request can run only
    // once.
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<TextAnswer> answer(static_cast<TextAnswer*>(data));
          (*answer)(text ? std::optional<std::string>(text) : std::nullopt);
        },
        new TextAnswer(std::move(answer)));
  };
  if (on_ui_thread()) {
    request();
  } else {
    ui_post(std::move(request));
  }
}

void DesktopShell::show_window_now() {
  app_log("show_window");
  hide_panel_now();
  if (!main_) return;
  GtkWindow* window = GTK_WINDOW(main_);
  GdkDisplay* display = gdk_display_get_default();
  // Null until the window is first realized, in which case the monitor comes from the display: the
  // primary one, else the first.
  GdkWindow* gdk_window = gtk_widget_get_window(main_);
  GdkMonitor* monitor = nullptr;
  if (display && gdk_window) monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (!monitor && display) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    std::optional<Size> outer;
    // Frame extents include the window manager's borders, but they are asked for only once the
    // window is mapped. Before that the inner size stands in for the outer one.
    if (gdk_window && gtk_widget_get_mapped(main_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk_window, &frame);
      outer = Size{frame.width * scale, frame.height * scale};
    }
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    std::optional<Size> inner;
    if (width > 0 && height > 0) inner = Size{width * scale, height * scale};
    if (!outer && inner && !gtk_widget_get_mapped(main_)) outer = inner;  // not framed yet
    // Without a monitor this whole step is skipped and the window keeps its size and place. At
    // scale 2 a logical size of 800 by 600 goes in as 1600 by 1200, and the answer is halved again
    // for GTK.
    const MainPlacement placement =
        main_placement(outer, inner, physical_work_area(monitor, scale), scale);
    // GTK requires a positive size, hence the lower limit of 1 after the division.
    gtk_window_resize(window, std::max(1, placement.inner.width / scale),
                      std::max(1, placement.inner.height / scale));
    gtk_window_move(window, placement.position.x / scale, placement.position.y / scale);
  }
  gtk_widget_show(main_);
  // Brings back a minimized window, which showing alone would not do.
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void DesktopShell::hide_panel_now() {
  if (panel_) gtk_widget_hide(panel_);
}

void DesktopShell::on_tray_click(const Rect& icon) {
  const Point anchor = tray_anchor(icon);
  if (!panel_) return;
  // A click while the panel is open closes it.
  if (gtk_widget_get_visible(panel_)) {
    gtk_widget_hide(panel_);
    return;
  }
  GdkDisplay* display = gdk_display_get_default();
  const int scale = ui_scale();
  // The anchor is physical but GDK looks up monitors by logical coordinates. If no monitor is
  // found, the panel is shown without being moved and the old anchor stays.
  GdkMonitor* monitor =
      display ? gdk_display_get_monitor_at_point(display, anchor.x / scale, anchor.y / scale)
              : nullptr;
  if (monitor) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(panel_), &width, &height);
    std::optional<Size> outer;
    if (width > 0 && height > 0) outer = Size{width * scale, height * scale};
    const Point at = panel_position(anchor, outer, physical_work_area(monitor, scale));
    gtk_window_move(GTK_WINDOW(panel_), at.x / scale, at.y / scale);
    // Stores the bottom edge for set_panel_height: a top of 1400 physical pixels at scale 2 with a
    // logical height of 320 gives 700 + 320 = 1020.
    panel_anchor_ = Point{at.x / scale, at.y / scale + height};
  }
  views_->emit("panel-shown", "null");
  // Recorded before the window is shown, so the focus events that follow are judged against this
  // opening.
  panel_focus_.shown(std::chrono::steady_clock::now());
  gtk_widget_show(panel_);
  gtk_window_present(GTK_WINDOW(panel_));
  // One later check, done by refocus_panel, in case the first present did not make the panel
  // active.
  g_timeout_add(static_cast<guint>(PANEL_REFOCUS_DELAY.count()), &DesktopShell::refocus_panel,
                this);
}

void DesktopShell::on_tray_activate(std::optional<Point> at) {
  if (!at) {
    // The pointer is where the user just clicked: on the indicator or on its menu.
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    const int scale = ui_scale();
    at = Point{x * scale, y * scale};
  }
  // A rectangle without size makes the point itself serve as the icon, in physical pixels.
  on_tray_click({at->x, at->y, 0, 0});
}

gboolean DesktopShell::refocus_panel(gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  // Does nothing if the panel was closed in the meantime or is already active, so a closed panel
  // is not reopened.
  if (self->panel_ && gtk_widget_get_visible(self->panel_) &&
      !gtk_window_is_active(GTK_WINDOW(self->panel_))) {
    gtk_window_present(GTK_WINDOW(self->panel_));
  }
  return G_SOURCE_REMOVE;
}

// Returning TRUE stops GTK's default handling, which would destroy the window and leave main_
// pointing at freed memory.
gboolean DesktopShell::on_main_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;  // closing "main" only hides it
}

gboolean DesktopShell::on_panel_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<DesktopShell*>(data)->panel_focus_.focus_gained();
  return FALSE;
}

gboolean DesktopShell::on_panel_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  // panel_focus_ decides from the time whether this loss closes the panel. FALSE lets GTK go on
  // with its own focus handling in either case.
  if (self->panel_focus_.focus_lost(std::chrono::steady_clock::now())) gtk_widget_hide(widget);
  return FALSE;
}

// An id that matches no entry is ignored, as is any choice made before an application is attached.
void DesktopShell::on_menu(std::string_view id) {
  if (!app_) return;
  App& app = *app_;
  if (id == "open") {
    show_window_now();
  } else if (id == TRAY_PANEL_ENTRY) {
    on_tray_activate(std::nullopt);
  } else if (id == "quit") {
    spawn_quit(app);
  } else if (id == "power") {
    spawn_tray_power(app);
  } else if (id == "autostart") {
    toggle_autostart(app.core, app.autostart);
  }
}

void DesktopShell::on_page_call(const std::string&, BridgeCall call,
                                std::function<void(std::string)> answer) {
  // The page still gets an error reply when no application is attached, so its promise is
  // rejected.
  if (!app_) {
    answer(bridge_error_reply(BRIDGE_NOT_ALLOWED));
    return;
  }
  CommandCall command;
  command.name = std::move(call.command);
  command.args = std::move(call.args);
  // A result's text is inserted into the reply as JSON, so a command must answer with one valid
  // JSON value; error text is escaped and may be anything.
  command.respond = [answer = std::move(answer)](CommandAnswer result) {
    answer(result ? bridge_value_reply(result->text) : bridge_error_reply(result.error()));
  };
  dispatch_command(*app_, std::move(command));
}

}  // namespace zq::app
