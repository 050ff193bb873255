#pragma once
// Keeps the application's idea of the connection in line with the service: the status poll, the
// snapshot that the pages render, and the "state" and "toast" events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/conn_state.hpp"

namespace zq::app {

// The status object of the pages; members in the order they are written.
// json's noexcept move resets the source through a constructor that can throw for other kinds of
// value, never for null.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Snapshot {
  bool registered = false;
  nlohmann::json config;  // the cached configuration parsed; null when none or not JSON
  std::string state;      // the ConnState's name
  std::optional<std::uint64_t> since;
  std::string lang;
  bool ru_direct = false;
  std::vector<std::string> own_sites;
  std::string version;
  std::optional<std::string> email;
  std::optional<std::string> device;  // short device id, see device_short_id
};

// Fills the snapshot under the state lock (held for the whole build).
Snapshot build_snapshot(Core& core);

// One compact object with exactly the members above in their order; nested config and own_sites
// as compact JSON (the config's keys sorted).
std::string snapshot_to_json(const Snapshot& snapshot);

// The id without "-", its first six characters, upper case. An id shorter than that once the
// hyphens are gone is shown whole.
std::string device_short_id(std::string_view id);

// hours:minutes:seconds, each at least two digits; hours do not wrap at 24.
std::string format_elapsed(std::uint64_t elapsed_ms);

// The status line of the tray for a state; for "up" with the time since `since`.
std::string status_text(ConnState state, std::optional<std::uint64_t> since, std::uint64_t now_ms);

// The events; their failures are ignored.
void emit_state(App& app, const Snapshot& snapshot);
void emit_text(App& app, std::string_view event, std::string_view text);

// Asks the service for its status, stores the state, announces a change ("state" event, tray icon,
// power item, launch-at-login item, the one-time launch-at-login offer at the first "up") and
// refreshes the tooltip and the status line. Never fails.
boost::asio::awaitable<void> poll_status(App& app);

}  // namespace zq::app
