/*
 * Switches the tunnel on or off by the stored connection state and builds the request that starts
 * it. Starting runs in a fixed order: obtain a device key, obtain a configuration, build and send
 * the request, poll the status, check for interfering programs, fetch the configuration again. An
 * error up to the service's reply ends the run. State is copied out under the core's lock, which
 * is released before each wait. Both directions poll the status after the reply, since the next
 * toggle decides by the stored state.
 */
#include "app/connect.hpp"

#include <cctype>

#include "account/server_config.hpp"
#include "account/signed_config.hpp"
#include "app/settings.hpp"
#include "app/status.hpp"
#include "app/ui_text.hpp"
#include "control/profile_text.hpp"
#include "data/operator_data.hpp"
#include "runtime/clock.hpp"

namespace zq::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which bytes above 127 can have where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The interception check after a connect: at most one toast.
void warn_about_interceptors(App& app) {
  auto names = app.core.system().process_names();
  if (!names) return;
  if (auto found = find_interceptor(*names)) emit_text(app, "toast", interceptor_toast(*found));
}

asio::awaitable<Result<std::string>> disconnect(App& app) {
  auto reply = co_await app.service.request(DISCONNECT_REQUEST);
  if (!reply) co_return std::move(reply).error();
  // The reply is not examined: "ok" false counts like true.
  co_await poll_status(app);
  co_return std::string("ok");
}

asio::awaitable<Result<std::string>> connect(App& app) {
  // The device's key and the configuration, copied under the lock.
  struct Held {
    std::optional<std::string> key;
    std::optional<std::string> config;
  };
  auto held = app.core.with_state([](CoreState& state) {
    return Held{state.device ? std::optional(state.device->key) : std::nullopt, state.config};
  });

  // A device without an identity registers first, as any account request would: the profile needs
  // its private key and the configuration fetch its token.
  if (!held.key) {
    auto backend = backend_or_err(app.core);
    if (!backend) co_return std::move(backend).error();
    const std::filesystem::path data_dir = app.core.data_dir();
    auto identity = co_await app.core.registrar().ensure_device(std::move(*backend), data_dir);
    if (!identity) co_return std::move(identity).error();
    // The key is copied before the identity is moved into the core below; after the move it could
    // be empty.
    held.key = identity->key;
    app.core.set_device(std::move(*identity));
  }

  if (!held.config) {
    auto fetched = co_await win::fetch_config(app.core);
    if (!fetched) co_return std::move(fetched).error();
    held.config =
        app.core.with_state([](CoreState& state) { return state.config.value_or(std::string()); });
  }

  ConnectInputs inputs;
  // config_document and client_key are views into held, so held must stay unchanged until
  // build_connect_request has returned.
  inputs.config_document = *held.config;
  inputs.client_key = *held.key;
  // Two separate holds of the lock, as the region query may run under it.
  inputs.ru_sites = app.core.with_state(
      [&](CoreState& state) { return ru_direct_enabled(state.settings, app.core.system()); });
  inputs.own_sites =
      app.core.with_state([](CoreState& state) { return setting_own_sites(state.settings); });
  inputs.ru_exclude = app.core.with_state(
      [&](CoreState& state) { return ru_direct_enabled(state.settings, app.core.system()); });
  auto request = build_connect_request(inputs);
  if (!request) co_return std::move(request).error();

  // A named request: the call only borrows it.
  const win::Request connect_request{std::move(*request)};
  auto reply = co_await app.service.request(connect_request);
  if (!reply) co_return std::move(reply).error();
  // Unlike a disconnect, a refused connect is an error: the service's text is passed on, or an
  // empty one when it sent none, and no poll follows.
  if (!reply->ok) co_return other_error(reply->error.value_or(std::string()));

  co_await poll_status(app);
  warn_about_interceptors(app);
  // A refresh of the configuration for the next connect; its outcome does not matter here.
  (void)co_await win::fetch_config(app.core);
  co_return std::string("ok");
}

}  // namespace

std::vector<std::string> collect_json_strings(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::vector<std::string> collect_cidr_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.find('/') == std::string_view::npos) continue;
    lines.emplace_back(line);
  }
  return lines;
}

Result<win::Request::Connect> build_connect_request(const ConnectInputs& inputs) {
  auto config = win::read_config(inputs.config_document);
  if (!config) return std::move(config).error();
  // Kept as JSON for the Russian sites; a document that is not JSON has none.
  const json document = json::parse(inputs.config_document, nullptr, false);

  std::vector<win::ProfileRelay> relays;
  for (const win::Relay& relay : config->relays) relays.push_back({relay.url, relay.fallback});
  std::string profile = win::profile_text(relays, config->server_pub, inputs.client_key);

  // Duplicates among the three sources are not removed here. The bank sites go in even when
  // ru_sites is false.
  std::vector<std::string> sites = inputs.own_sites;
  for (std::string_view site : data::BANK_DIRECT_SITES) sites.emplace_back(site);
  // A failed parse gives a discarded value, which is not an object, so it is skipped here. A
  // missing or mistyped preset or list adds no sites and is no error.
  if (inputs.ru_sites && document.is_object()) {
    auto preset = document.find("ru_preset");
    if (preset != document.end() && preset->is_object()) {
      auto list = preset->find("sites");
      if (list != preset->end()) {
        for (std::string& site : collect_json_strings(*list)) sites.push_back(std::move(site));
      }
    }
  }
  profile += win::direct_lines(sites);

  win::Request::Connect request;
  request.profile = std::move(profile);
  if (inputs.ru_exclude) request.exclude = collect_cidr_lines(data::RU_ADDRESS_RANGES);
  return request;
}

std::optional<std::string> find_interceptor(const std::vector<std::string>& process_names) {
  // The table is the outer loop, so its order decides, not that of the processes: with "tpws" and
  // "nfqws" both running, the answer is "nfqws".
  for (std::string_view image : INTERCEPTOR_IMAGES) {
    // Cuts the four characters of ".exe", so a running "WinWS.exe" or "WINWS" matches and is
    // reported as "winws". The table's names are already lower-case.
    const std::string_view bare =
        image.ends_with(".exe") ? image.substr(0, image.size() - 4) : image;
    for (const std::string& name : process_names) {
      const std::string seen = lower(name);
      if (seen == image || seen == bare) return std::string(bare);
    }
  }
  return std::nullopt;
}

std::string interceptor_toast(std::string_view program) {
  std::string text = ui_text("win_interceptor");
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At the last character only one character is compared, so a lone "%" at the end is copied as
    // it stands. The extra ++i steps over the "s". The inserted name is not scanned again.
    if (text.compare(i, 2, "%s") == 0) {
      out += program;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

asio::awaitable<Result<std::string>> toggle_connection(App& app) {
  const ConnState state = app.core.with_state([](CoreState& s) { return conn_from_byte(s.conn); });
  switch (state) {
    case ConnState::NoService: co_return other_error(ui_text("win_no_service"));
    case ConnState::Connecting:
    case ConnState::Up:
    case ConnState::Direct: co_return co_await disconnect(app);
    case ConnState::Disconnected: break;
  }
  co_return co_await connect(app);
}

asio::awaitable<Status> reconnect_if_up(App& app) {
  const ConnState state = app.core.with_state([](CoreState& s) { return conn_from_byte(s.conn); });
  if (state != ConnState::Up) co_return Status{};
  auto first = co_await toggle_connection(app);
  if (!first) co_return std::move(first).error();
  // The second toggle reads the stored state afresh; it connects because the first one's poll has
  // moved that state to Disconnected.
  auto second = co_await toggle_connection(app);
  if (!second) co_return std::move(second).error();
  co_return Status{};
}

asio::awaitable<void> tray_power_task(App& app) { (void)co_await toggle_connection(app); }

// Sends the request directly, not through toggle_connection, so it goes out whatever the stored
// state says and no status poll delays the exit.
asio::awaitable<void> quit_task(App& app) {
  // The reply, an error and the expiry are all ignored: the application ends either way.
  (void)co_await rt::with_timeout(app.core.clock(), QUIT_DISCONNECT_DEADLINE,
                                  app.service.request(DISCONNECT_REQUEST));
  app.shell.exit(0);
}

}  // namespace zq::app
