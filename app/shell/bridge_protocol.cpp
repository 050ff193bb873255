/*
 * Builds the injected page script, checks each message a page posts back, and formats the replies
 * and events that go the other way. A call travels from invoke in the script to
 * parse_bridge_message, and its result returns through bridge_value_reply or bridge_error_reply,
 * whose "value" and "error" members the script tells apart. The key from new_bridge_key has to be
 * the same one in bridge_script and parse_bridge_message, or every call is refused.
 */
#include "app/shell/bridge_protocol.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "proto/encoding.hpp"

namespace zq::app {
namespace {

// An error reply is thrown in the first callback of then, so the second callback, which handles
// only a failed post, does not see it and invoke rejects with the plain text. emit walks a copy of
// the set, so a handler may unlisten while events are being delivered, and one that throws does
// not stop the others.
constexpr std::string_view BRIDGE_SCRIPT = R"JS((() => {
  'use strict';
  const KEY = '@KEY@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.@HANDLER@;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  const asText = (e) => (typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e));
  function invoke(command, args) {
    let message;
    try {
      message = JSON.stringify({ key: KEY, command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return post(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.value;
    }, (e) => { throw asText(e); });
  }
  function listen(name, handler) {
    const event = String(name);
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return Promise.resolve(() => { listeners.get(event).delete(handler); });
  }
  function emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler({ event: name, payload }); } catch (e) { console.error(e); }
    }
  }
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__ORLUNE__',
    fixed(Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) })));
  Object.defineProperty(window, '__ORLUNE_EMIT__', fixed(emit));
})();
)JS";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string new_bridge_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for the bridge key");
  }
  return proto::hex_encode(bytes);
}

// The key goes into a quoted JavaScript string without escaping, which is why it must be plain hex
// digits.
std::string bridge_script(std::string_view key) {
  return replace_all(replace_all(std::string(BRIDGE_SCRIPT), "@KEY@", key), "@HANDLER@",
                     BRIDGE_HANDLER_NAME);
}

Result<BridgeCall, std::string> parse_bridge_message(std::string_view message,
                                                     std::string_view key) {
  // A parse failure gives a discarded value instead of an exception, and that fails the object
  // test like any other non-object.
  const auto json = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::string(BRIDGE_BAD_MESSAGE);
  const auto given = json.find("key");
  if (given == json.end() || !given->is_string()) return std::string(BRIDGE_NOT_ALLOWED);
  const auto& given_key = given->get_ref<const std::string&>();
  // An empty expected key refuses every message. The lengths are compared first because
  // CRYPTO_memcmp reads key.size() bytes from both sides.
  if (key.empty() || given_key.size() != key.size() ||
      CRYPTO_memcmp(given_key.data(), key.data(), key.size()) != 0) {
    return std::string(BRIDGE_NOT_ALLOWED);
  }
  const auto command = json.find("command");
  if (command == json.end() || !command->is_string()) return std::string(BRIDGE_BAD_MESSAGE);
  BridgeCall call;
  call.command = command->get<std::string>();
  // Without "args" the call keeps its default empty object; a value of another JSON type is passed
  // on unchecked.
  if (const auto args = json.find("args"); args != json.end()) call.args = *args;
  return call;
}

std::string bridge_value_reply(std::string_view json_text) {
  return "{\"value\":" + std::string(json_text) + "}";
}

std::string bridge_error_reply(std::string_view text) {
  // Invalid UTF-8 in the text is replaced, where the default handler would throw.
  return nlohmann::json{{"error", std::string(text)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The name becomes a quoted JSON string while the payload is inserted as it is: "tick" with
// {"n":1} ends in ("tick", {"n":1}). The && makes the script do nothing in a page without the
// bridge.
std::string bridge_event_script(std::string_view name, std::string_view payload_json) {
  const std::string name_json = nlohmann::json(std::string(name))
                                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.__ORLUNE_EMIT__ && window.__ORLUNE_EMIT__(" + name_json + ", " +
         std::string(payload_json) + ");";
}

}  // namespace zq::app
