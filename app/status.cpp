/*
 * Turns the service's answer into stored state, then shows that state to the pages and in the
 * tray. poll_status asks the service, compares and stores the result under the state lock, and
 * sends a fresh snapshot to the pages when the state differs. Each poll ends by rereading the
 * stored state for the tray, since the connected text carries a running time. Snapshots are filled
 * under the lock and serialised to JSON after it is released.
 */
#include "app/status.hpp"

#include <fmt/format.h>

#include "app/settings.hpp"
#include "app/tray/tray_icon.hpp"
#include "app/ui_text.hpp"
#include "app/version.hpp"

namespace zq::app {
namespace {

using nlohmann::json;

std::string json_text(const json& value) {
  // Replaces invalid UTF-8 with U+FFFD; the default handler would throw on it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// For "1a2b-3c4d" the hyphen is skipped without counting, and the loop stops at "4" with "1A2B3C".
std::string device_short_id(std::string_view id) {
  std::string text;
  for (char c : id) {
    if (c == '-') continue;
    if (text.size() == 6) break;
    // toupper is undefined for a negative char, hence the cast through unsigned char.
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

Snapshot build_snapshot(Core& core) {
  return core.with_state([&](CoreState& state) {
    Snapshot snapshot;
    snapshot.registered = state.device.has_value();
    if (state.config) snapshot.config = json::parse(*state.config, nullptr, false);
    // The non-throwing parse marks bad text as discarded, which would be dumped as invalid JSON,
    // so it becomes null.
    if (snapshot.config.is_discarded()) snapshot.config = nullptr;
    snapshot.state = conn_name(conn_from_byte(state.conn));
    snapshot.since = state.since;
    snapshot.lang = ui_lang();
    snapshot.ru_direct = ru_direct_enabled(state.settings, core.system());
    snapshot.own_sites = setting_own_sites(state.settings);
    snapshot.version = APP_VERSION;
    auto email = state.settings.find("email");
    if (email != state.settings.end() && email->is_string())
      snapshot.email = email->get<std::string>();
    if (state.device) snapshot.device = device_short_id(state.device->id);
    return snapshot;
  });
}

// Joined by hand because nlohmann::json sorts object keys by default; text values still go through
// json_text for quoting and escaping.
std::string snapshot_to_json(const Snapshot& s) {
  std::string out = "{\"registered\":";
  out += s.registered ? "true" : "false";
  out += ",\"config\":" + json_text(s.config);
  out += ",\"state\":" + json_text(s.state);
  out += ",\"since\":" + (s.since ? std::to_string(*s.since) : std::string("null"));
  out += ",\"lang\":" + json_text(s.lang);
  out += ",\"ru_direct\":";
  out += s.ru_direct ? "true" : "false";
  out += ",\"own_sites\":" + json_text(s.own_sites);
  out += ",\"version\":" + json_text(s.version);
  out += ",\"email\":" + (s.email ? json_text(*s.email) : std::string("null"));
  out += ",\"device\":" + (s.device ? json_text(*s.device) : std::string("null"));
  out += '}';
  return out;
}

// 90,061,000 ms is 25 hours, 1 minute and 1 second: "25:01:01".
std::string format_elapsed(std::uint64_t elapsed_ms) {
  return fmt::format("{:02}:{:02}:{:02}", elapsed_ms / 3'600'000, (elapsed_ms / 60'000) % 60,
                     (elapsed_ms / 1000) % 60);
}

std::string status_text(ConnState state, std::optional<std::uint64_t> since, std::uint64_t now_ms) {
  switch (state) {
    case ConnState::Connecting: return ui_text("state_connecting");
    case ConnState::Up: {
      // A clock set back can put since after now; unsigned subtraction would wrap, so the time
      // shows as zero.
      const std::uint64_t elapsed = since && *since <= now_ms ? now_ms - *since : 0;
      return ui_text("state_connected") + " · " + format_elapsed(elapsed);
    }
    case ConnState::Direct: return ui_text("win_direct");
    case ConnState::NoService: return ui_text("win_no_service");
    case ConnState::Disconnected: break;
  }
  return ui_text("state_disconnected");
}

void emit_state(App& app, const Snapshot& snapshot) {
  (void)app.shell.emit("state", snapshot_to_json(snapshot));
}

void emit_text(App& app, std::string_view event, std::string_view text) {
  (void)app.shell.emit(event, json_text(json(std::string(text))));
}

boost::asio::awaitable<void> poll_status(App& app) {
  // 1-2: the service's answer as a state; a failed exchange is "no_service".
  auto reply = co_await app.service.request(STATUS_REQUEST);
  const ConnState fresh = reply ? conn_from_status(reply->state) : ConnState::NoService;
  const auto fresh_byte = static_cast<std::uint8_t>(fresh);
  const std::uint64_t now = app.core.clock().unix_ms();

  // 3: compare and store in one hold of the lock, so of two polls that see the same new state
  // only one counts it as a change.
  const bool changed = app.core.with_state([&](CoreState& state) {
    if (state.conn == fresh_byte) return false;
    // Reached only on a change, so repeated "up" polls keep the first start time and the elapsed
    // time goes on growing.
    state.since = fresh == ConnState::Up ? std::optional<std::uint64_t>(now) : std::nullopt;
    state.conn = fresh_byte;
    return true;
  });
  if (changed) {
    // The flag is set with the offer, so later connections leave the user's own choice alone.
    if (fresh == ConnState::Up && !app.core.setting_bool("autostart_offered")) {
      app.core.set_setting("autostart_offered", true);
      app.core.set_setting("autostart", true);
      (void)app.autostart.enable();
    }
    emit_state(app, build_snapshot(app.core));
  }

  // 4: the texts come from the state stored now, not from this poll's answer.
  struct Seen {
    ConnState conn;
    std::optional<std::uint64_t> since;
    bool light_theme;
  };
  // One hold for all three values, so the state and its start time belong together.
  const Seen seen = app.core.with_state([](CoreState& state) {
    return Seen{conn_from_byte(state.conn), state.since, state.light_theme};
  });
  const std::string text = status_text(seen.conn, seen.since, app.core.clock().unix_ms());

  // 5: the tray icon.
  app.shell.set_tray_tooltip("Orlune — " + text);
  if (changed)
    app.shell.set_tray_icon(
        render_tray_icon(static_cast<std::uint8_t>(seen.conn), seen.light_theme));

  // 6: the tray menu.
  app.core.with_tray([&](TrayHandles& tray) {
    tray.set_line_text(text);
    if (!changed) return;
    tray.set_power_text(
        ui_text(seen.conn == ConnState::Disconnected ? "win_connect" : "win_disconnect"));
    // Without the service the item reads win_disconnect but is disabled.
    tray.set_power_enabled(seen.conn != ConnState::NoService);
    auto enabled = app.autostart.is_enabled();
    // A failed query shows as unchecked.
    tray.set_autostart_checked(enabled && *enabled);
  });
}

}  // namespace zq::app
