#pragma once
// A self-check of the running shell for the smoke test, started only when the environment names a
// folder in ORLUNE_SHELL_PROBE. Once both pages have loaded it checks, inside each page, the bridge
// (a command's round trip, an unknown command's rejection text, a message without the bridge's
// key, the clipboard's text), local storage, the content security policy (inline script, images,
// requests off the origin) and that navigation off the application is refused; then it sends a
// "state" event through the shell and checks that both pages receive it, sends a desktop
// notification, shows both windows, writes a snapshot of each as PNG and the findings as
// result.json into the folder, and ends the application.
//
// UI thread only.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/shell/desktop_shell.hpp"

namespace zq::app {

inline constexpr const char* SHELL_PROBE_VARIABLE = "ORLUNE_SHELL_PROBE";
inline constexpr const char* PROBE_NOTIFICATION_TITLE = "Orlune";
inline constexpr const char* PROBE_NOTIFICATION_BODY = "The shell checks its notifications.";

class ShellProbe {
 public:
  ShellProbe(DesktopShell& shell, App& app, std::filesystem::path out_dir);
  void start();

 private:
  void on_loaded(const std::string& label);
  void run_script(const std::string& label, const char* body,
                  void (ShellProbe::*next)(const std::string&, const std::string&));
  void after_checks(const std::string& label, const std::string& result);
  void after_event(const std::string& label, const std::string& result);
  void show_windows();
  void snapshot(const std::string& label);
  void finish(int code);

  DesktopShell& shell_;
  App& app_;
  std::filesystem::path out_dir_;
  std::map<std::string, bool> loaded_;
  nlohmann::json result_ = nlohmann::json::object();
  int pending_ = 0;
  bool finished_ = false;
};

}  // namespace zq::app
