#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the windows "main" and "panel" with their web views,
// the tray icon and menu, the pages' commands and events, notifications, the clipboard and the
// end of the event loop. It implements the core's Shell and Clipboard.
//
// Shell and Clipboard methods may be called from any thread; they hand GUI work to the UI thread.
// Everything else runs on the UI thread.

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/shell.hpp"
#include "app/shell/geometry.hpp"
#include "app/shell/panel_focus.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/web_views.hpp"

namespace zq::app {

class DesktopShell final : public Shell, public Clipboard {
 public:
  struct Options {
    std::filesystem::path storage_dir;  // the web views' local storage
    std::function<void(const std::string& url)> open_external;
  };

  explicit DesktopShell(Options options);
  ~DesktopShell() override;

  // The application whose commands the pages call and whose tasks the tray starts. Set before
  // the event loop runs.
  void attach(App& app) { app_ = &app; }

  // The set-up step: tray, windows, "main" shown unless `autostart_launch`, then
  // `start_background`. An error means start-up fails.
  Status setup(bool autostart_launch, const std::function<void()>& start_background);

  // Shell
  Status emit(std::string_view event, const std::string& payload_json) override;
  void set_tray_tooltip(const std::string& text) override;
  void set_tray_icon(const TrayImage& image) override;
  void show_window() override;
  void hide_panel_window() override;
  void set_panel_height(double height) override;
  void notify(const std::string& title, const std::string& body) override;
  void exit(int code) override;

  // Clipboard
  void request_text(TextAnswer answer) override;

  // The exit code asked for; none while the loop should run.
  std::optional<int> exit_code() const;

  // The tray icon's left click with the icon's rectangle (physical pixels).
  void on_tray_click(const Rect& icon);
  // An indicator host's activation, or the indicator menu's panel entry: the panel opens (or
  // closes) as from a click at `at`, or at the pointer when the place is not known.
  void on_tray_activate(std::optional<Point> at);

  WebViews& web_views() { return *views_; }
  GtkWindow* window(const std::string& label) const;

 private:
  void show_window_now();
  void hide_panel_now();
  void on_menu(std::string_view id);
  void on_page_call(const std::string& label, BridgeCall call,
                    std::function<void(std::string)> answer);
  static gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_panel_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_panel_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean refocus_panel(gpointer self);

  Options options_;
  App* app_ = nullptr;
  std::unique_ptr<WebViews> views_;
  std::unique_ptr<Tray> tray_;
  GtkWidget* main_ = nullptr;
  GtkWidget* panel_ = nullptr;
  PanelFocus panel_focus_;
  // Where the panel was last placed: its left edge and bottom edge (logical pixels).
  std::optional<Point> panel_anchor_;
  std::atomic<int> exit_code_{-1};
};

}  // namespace zq::app
