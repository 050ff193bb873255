#pragma once
// The power action: disconnects a tunnel that is up, connecting or direct, and connects one that
// is down. A connect builds the profile text (relays, keys, direct sites) and the exclusion list
// and hands both to the service; afterwards it warns about a running traffic-interception
// program and refreshes the configuration.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "control/pipe_messages.hpp"
#include "runtime/error.hpp"

namespace zq::app {

// Programs that intercept traffic and break the tunnel, by process name, checked in this order:
// zapret's packet and proxy daemons and ByeDPI's proxy as they run on Linux, then the Windows
// tools under Wine (where a bare name without ".exe" matches too).
inline constexpr std::array<std::string_view, 7> INTERCEPTOR_IMAGES = {
    "nfqws", "tpws", "ciadpi", "winws.exe", "goodbyedpi.exe", "zapret.exe", "byedpi.exe"};

// The string elements of a JSON array in order; others skipped; not an array: none.
std::vector<std::string> collect_json_strings(const nlohmann::json& array);

// The lines of a network list that are not empty, do not begin with "#" and contain "/" (split at
// line feeds, a carriage return at the end removed, not trimmed).
std::vector<std::string> collect_cidr_lines(std::string_view text);

// What a connect is built from.
struct ConnectInputs {
  std::string_view config_document;    // the verified configuration
  std::string_view client_key;         // the device's private key, hex
  std::vector<std::string> own_sites;  // the user's own sites, in stored order
  bool ru_sites = false;               // "ru_direct" when the sites were collected
  bool ru_exclude = false;             // "ru_direct" when the exclusion list was collected
};

// The connect request: relay lines, server_pub, client_key, then "direct=" lines for the own
// sites, the built-in bank sites and (with ru_sites) the configuration's Russian sites; the
// exclusion list is the built-in Russian networks (with ru_exclude) or empty. Fails with the JSON
// reader's text when the document is not a configuration.
Result<win::Request::Connect> build_connect_request(const ConnectInputs& inputs);

// The first interception program found among the running processes, without ".exe". A process
// counts when its name, lower-cased, is the image name or the image name without ".exe".
std::optional<std::string> find_interceptor(const std::vector<std::string>& process_names);

// The "win_interceptor" text with every "%s" replaced by the program's name.
std::string interceptor_toast(std::string_view program);

// "ok", or the error text of the step that failed (see the .cpp for the order of steps).
boost::asio::awaitable<Result<std::string>> toggle_connection(App& app);

// After a routing setting changed: when the tunnel is up, disconnects and connects again with the
// new settings. Otherwise nothing. The first error text of the two runs.
boost::asio::awaitable<Status> reconnect_if_up(App& app);

// The tray menu's power item: toggle_connection with its outcome dropped.
boost::asio::awaitable<void> tray_power_task(App& app);

// The tray menu's quit item: disconnect, given at most 5 seconds, then exit with code 0.
inline constexpr std::chrono::seconds QUIT_DISCONNECT_DEADLINE{5};
boost::asio::awaitable<void> quit_task(App& app);

}  // namespace zq::app
