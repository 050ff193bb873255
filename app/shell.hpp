#pragma once
// What the application core needs from the desktop shell that hosts it (windows, tray, pages,
// notifications, launch at login, clipboard, updates, Google sign-in). The shell implements these;
// tests use fakes. Every method may be called from any worker thread: an implementation hands GUI
// work to the UI thread and, where a method returns something, waits for it there.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/tray/tray_icon.hpp"
#include "runtime/error.hpp"

namespace zq::app {

// The tray menu's changing entries: "power", the status "line" and the "autostart" check item.
// Failures are the shell's to swallow.
class TrayHandles {
 public:
  virtual ~TrayHandles() = default;
  virtual void set_power_text(const std::string& text) = 0;
  virtual void set_power_enabled(bool enabled) = 0;
  virtual void set_line_text(const std::string& text) = 0;
  virtual void set_autostart_checked(bool checked) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to both pages ("main" and "panel"), then to native listeners. `payload_json`
  // is one JSON value as text.
  virtual Status emit(std::string_view event, const std::string& payload_json) = 0;

  // The tray icon "main". Both do nothing while it does not exist.
  virtual void set_tray_tooltip(const std::string& text) = 0;
  virtual void set_tray_icon(const TrayImage& image) = 0;

  // Hides the panel, places "main" and shows, restores and focuses it.
  virtual void show_window() = 0;
  virtual void hide_panel_window() = 0;
  // Inner size of "panel": 320 by `height` logical pixels; nothing when the panel does not exist.
  virtual void set_panel_height(double height) = 0;

  // A desktop notification; failures are ignored.
  virtual void notify(const std::string& title, const std::string& body) = 0;

  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;
};

// The launch-at-login registration.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  using TextAnswer = std::function<void(std::optional<std::string>)>;
  // Asks for the clipboard's text as UTF-8 and returns at once; `answer` gets it (none when the
  // clipboard holds no text or cannot be read) exactly once, possibly later and on another thread.
  virtual void request_text(TextAnswer answer) = 0;
};

// The self-update facility.
class Updater {
 public:
  virtual ~Updater() = default;
  // Null when there is no newer version, else {"notes", "version"}; or the facility's error text.
  virtual boost::asio::awaitable<Result<nlohmann::json>> check_update() = 0;
  // Null when there is no newer version; after the installer has started the process ends.
  virtual boost::asio::awaitable<Result<nlohmann::json>> install_update() = 0;
};

// The Google sign-in flow: the account server's answer {"body", "code"}, {"body": "cancelled",
// "code": 0}, or an error text.
class GoogleSignIn {
 public:
  virtual ~GoogleSignIn() = default;
  virtual boost::asio::awaitable<Result<nlohmann::json>> sign_in() = 0;
};

}  // namespace zq::app
