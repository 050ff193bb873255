/*
 * Drives the periodic work from a single coroutine: run_tick polls the status, then awaits the
 * steps that tick_work picks from the counter. A step copies what it needs out of the core state
 * through with_state and does its network calls outside it. Steps return quietly when the
 * identity, the backend or a good reply is missing. The settings push_registered and
 * crash_reported are written only after the server has accepted the request, which is what makes a
 * failed one come round again.
 */
#include "app/background.hpp"

#include "account/signed_config.hpp"
#include "app/paths.hpp"
#include "app/status.hpp"
#include "app/version.hpp"
#include "platform/private_file.hpp"
#include "proto/encoding.hpp"
#include "runtime/unicode_space.hpp"

namespace zq::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view DEFAULT_PUSH_TITLE = "Orlune";

// A file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  auto bytes = platform::read_whole_file(file);
  if (!bytes || !proto::is_utf8(ByteView(*bytes))) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The device's bearer token, if the device has an identity.
std::optional<std::string> device_token(Core& core) {
  return core.with_state([](CoreState& state) {
    // Copies the token, so no reference into the state leaves with_state.
    return state.device ? std::optional(state.device->token) : std::nullopt;
  });
}

}  // namespace

TickWork tick_work(std::uint64_t counter) {
  // Tick 30 gives theme and configuration, tick 60 adds the crash report, and tick 300 is a
  // multiple of all three.
  return {counter % PUSH_EVERY == 0, counter % CRASH_EVERY == 0,
          counter % THEME_AND_CONFIG_EVERY == 0};
}

asio::awaitable<void> run_tick(App& app, std::uint64_t counter) {
  const TickWork work = tick_work(counter);
  co_await poll_status(app);
  if (work.push) co_await push_step(app);
  if (work.crash_report) co_await crash_report_step(app);
  if (work.theme_and_config) {
    theme_step(app);
    co_await config_step(app);
  }
}

asio::awaitable<void> background_loop(App& app) {
  for (std::uint64_t counter = 0;; ++counter) {
    co_await run_tick(app, counter);
    // A sleep after the work, not a fixed rate: ticks never overlap.
    co_await app.core.clock().sleep_for(LOOP_TICK);
  }
}

asio::awaitable<void> push_step(App& app) {
  auto token = device_token(app.core);
  if (!token) co_return;
  auto backend = backend_or_err(app.core);
  if (!backend) co_return;

  if (!app.core.setting_bool("push_registered")) {
    json registration = json::object();
    registration["provider"] = "poll";
    registration["token"] = "-";
    auto reply = co_await win::api_request(*backend, "POST", "/v1/push/token", *token,
                                           std::move(registration));
    // A failed registration does not stop the fetch below; the flag stays unset and the next push
    // step tries again.
    if (reply && reply->status == 204) app.core.set_setting("push_registered", true);
  }

  auto pushes = co_await win::api_request(*backend, "GET", "/v1/pushes", *token, std::nullopt);
  if (!pushes || pushes->status != 200 || !pushes->body.is_array()) co_return;
  for (const json& push : pushes->body) {
    // An element that is not an object, or whose fields are not strings, still gives a
    // notification, with the default title and an empty body.
    std::string title(DEFAULT_PUSH_TITLE);
    std::string body;
    if (push.is_object()) {
      auto t = push.find("title");
      if (t != push.end() && t->is_string()) title = t->get<std::string>();
      auto b = push.find("body");
      if (b != push.end() && b->is_string()) body = b->get<std::string>();
    }
    app.shell.notify(title, body);
  }
}

std::string_view utf8_tail(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // For the four bytes of "aéb" and max 2, start is 2, the second byte of é; the loop moves it to
  // 3 and the result is "b", shorter than max but whole.
  std::size_t start = text.size() - max;
  // Continuation bytes are 10xxxxxx; a character starts at any other byte.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

json crash_report_body(std::string_view marker, std::string_view trace) {
  return json{{"app_version", APP_VERSION},
              {"exception", "service ended abnormally"},
              {"kind", "stop"},
              {"message", "at " + std::string(marker)},
              {"process", "vpn"},
              {"trace", std::string(trace)}};
}

asio::awaitable<void> crash_report_step(App& app) {
  auto text = read_text_file(app.paths.service_dir / LAST_CRASH_FILE);
  if (!text) co_return;
  // Trimmed so that a trailing line feed makes no difference; this text is both the report's
  // message and the mark that it was sent.
  const std::string marker(rt::trim_space(*text));

  const bool reported = app.core.with_state([&](CoreState& state) {
    auto it = state.settings.find("crash_reported");
    return it != state.settings.end() && it->is_string() &&
           it->get_ref<const std::string&>() == marker;
  });
  if (reported) co_return;
  auto token = device_token(app.core);
  if (!token) co_return;

  // Left until after the checks above, since each call empties the service's buffer of recent
  // lines.
  const std::string log = co_await service_log_tail(app);
  const json body = crash_report_body(marker, utf8_tail(log, CRASH_TRACE_MAX));
  auto backend = backend_or_err(app.core);
  if (!backend) co_return;
  auto reply = co_await win::api_request(std::move(*backend), "POST", "/v1/crashes", *token, body);
  // The marker is stored only on a 2xx reply. A later crash with another marker text no longer
  // matches and is reported in turn.
  if (reply && reply->status >= 200 && reply->status <= 299)
    app.core.set_setting("crash_reported", marker);
}

void theme_step(App& app) {
  const bool light = app.core.system().light_theme();
  struct Seen {
    bool previous;
    std::uint8_t conn;
  };
  // Reads the old theme and writes the new one in a single with_state call, so no other change can
  // fall between; the icon is drawn afterwards from the copied values.
  const Seen seen = app.core.with_state([&](CoreState& state) {
    Seen s{state.light_theme, static_cast<std::uint8_t>(conn_from_byte(state.conn))};
    state.light_theme = light;
    return s;
  });
  if (seen.previous != light) app.shell.set_tray_icon(render_tray_icon(seen.conn, light));
}

asio::awaitable<void> config_step(App& app) {
  const std::uint64_t now = app.core.clock().unix_ms();
  const auto elapsed = app.core.with_state([&](CoreState& state) -> std::optional<std::uint64_t> {
    if (!state.device) return std::nullopt;
    // A clock set back counts as no time passed. Unsigned subtraction would wrap instead: 1000 -
    // 5000 would look like an enormous age and force a fetch.
    return now >= state.config_fetched_at ? now - state.config_fetched_at : 0;
  });
  // No value means no device. An age of exactly 600000 ms does not refresh yet, 600001 does.
  if (!elapsed || *elapsed <= CONFIG_MAX_AGE_MS) co_return;
  auto fetched = co_await win::fetch_config(app.core);
  if (fetched) emit_state(app, build_snapshot(app.core));
}

asio::awaitable<std::string> service_log_tail(App& app) {
  const std::filesystem::path log = service_log_path(app.paths);
  std::filesystem::path rotated = log;
  rotated += ".1";
  // The rotated file holds the older lines, so it goes first and the cut at the front drops the
  // oldest text.
  std::string text = read_text_file(rotated).value_or(std::string());
  text += read_text_file(log).value_or(std::string());

  // Sent in every case: it empties the service's buffer of recent lines.
  auto reply = co_await app.service.request(LOGS_REQUEST);
  if (!text.empty()) co_return std::string(utf8_tail(text, SERVICE_LOG_TAIL_MAX));
  if (!reply || !reply->logs) co_return std::string();
  co_return std::move(*reply->logs);
}

}  // namespace zq::app
