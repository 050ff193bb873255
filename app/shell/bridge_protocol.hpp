#pragma once
// The bridge between the pages and the native side, as both halves see it.
//
// A user script, injected before any page script runs into the top frame of the application's own
// pages only, defines window.__ORLUNE__ = {core: {invoke}, event: {listen}}. invoke posts
// {"key", "command", "args"} as JSON text to the web view's script message handler "orlune" and
// gets back {"value": <JSON>} or {"error": "<text>"}; the promise resolves with the value or
// rejects with the plain text. The key is a random per-process secret that only the injected
// script holds (in a closure), so a message without it did not come from the bridge.
// Events come the other way as a call of window.__ORLUNE_EMIT__(name, payload), which hands
// {payload} to every handler listening for that name.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace zq::app {

inline constexpr std::string_view BRIDGE_HANDLER_NAME = "orlune";
inline constexpr std::string_view BRIDGE_NOT_ALLOWED = "bridge: message refused";
inline constexpr std::string_view BRIDGE_BAD_MESSAGE = "bridge: malformed message";

// 32 hex digits from the system's random source.
std::string new_bridge_key();

// The injected script for this process's key (hex digits only).
std::string bridge_script(std::string_view key);

struct BridgeCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// The call in a message; BRIDGE_NOT_ALLOWED when the key is missing or wrong, BRIDGE_BAD_MESSAGE
// when the message is not the bridge's JSON.
Result<BridgeCall, std::string> parse_bridge_message(std::string_view message,
                                                     std::string_view key);

// The reply texts. `json_text` is one JSON value as text.
std::string bridge_value_reply(std::string_view json_text);
std::string bridge_error_reply(std::string_view text);

// The script that delivers one event to a page. `payload_json` is one JSON value as text.
std::string bridge_event_script(std::string_view name, std::string_view payload_json);

}  // namespace zq::app
