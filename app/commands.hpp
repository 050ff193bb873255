#pragma once
// The command dispatcher: the pages reach the native side only through these 18 named commands.
// A call carries the name, an argument object and a responder that answers exactly once, with a
// JSON value or a rejection text.
//
// Inline commands (snapshot, open_url, os_version, device_model, open_window, hide_panel,
// panel_height) answer on the calling thread before the dispatcher returns; clipboard_text answers
// when the clipboard has answered; the others run as tasks on the application's run time and
// answer when they end.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "runtime/error.hpp"

namespace zq::app {

// A resolved answer: one JSON value as compact text (the snapshot keeps its own member order).
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};
JsonText to_json_text(const nlohmann::json& value);

// The answer to the page: a JSON value, or a rejection text.
using CommandAnswer = Result<JsonText, std::string>;
using Responder = std::function<void(CommandAnswer)>;

struct CommandCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  Responder respond;
};

inline constexpr std::array<std::string_view, 18> COMMAND_NAMES = {
    "snapshot",      "power",        "refresh",        "set_ru_direct",
    "set_own_sites", "api",          "google_sign_in", "core_status",
    "core_log",      "check_update", "install_update", "open_url",
    "os_version",    "device_model", "clipboard_text", "open_window",
    "hide_panel",    "panel_height"};

// Addresses that open_url hands to the system (byte comparison, case-sensitive).
inline constexpr std::array<std::string_view, 3> OPEN_URL_PREFIXES = {"https://",
                                                                      "mailto:", "tg://"};

// Takes the call over when its name is one of the table's (byte for byte) and returns true;
// returns false without answering otherwise.
bool invoke_handler(App& app, CommandCall call);

// invoke_handler, and for an unknown name the shell's rejection "Command {} not found".
void dispatch_command(App& app, CommandCall call);

// Whether open_url may open `url`.
bool open_url_allowed(std::string_view url);

// Whether an "api" path may be sent: it begins with exactly one "/" and holds no CR or LF, so
// that it cannot name another host or split the request.
bool api_path_allowed(std::string_view path);

// The clipboard text cut at its first NUL.
std::string clipboard_text_before_nul(std::string text);

}  // namespace zq::app
