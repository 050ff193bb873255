#pragma once
// The application's one long-running task: a status poll every second and, at multiples of that
// tick, push registration and messages (300), crash reports of the service (60), the theme and
// the configuration refresh (30). Every step is awaited before the next; a failed step is tried
// again at its next due tick and never reported.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace zq::app {

inline constexpr std::chrono::seconds LOOP_TICK{1};
inline constexpr std::uint64_t PUSH_EVERY = 300;
inline constexpr std::uint64_t CRASH_EVERY = 60;
inline constexpr std::uint64_t THEME_AND_CONFIG_EVERY = 30;
// The configuration is refreshed once more than this has passed since the last fetch.
inline constexpr std::uint64_t CONFIG_MAX_AGE_MS = 600'000;
inline constexpr std::size_t CRASH_TRACE_MAX = 15'000;
inline constexpr std::size_t SERVICE_LOG_TAIL_MAX = 400'000;

struct TickWork {
  bool push = false;
  bool crash_report = false;
  bool theme_and_config = false;
  friend bool operator==(const TickWork&, const TickWork&) = default;
};

// The periodic work of a tick, chosen by the count of completed ticks (tick 0 runs everything).
TickWork tick_work(std::uint64_t counter);

// Never completes: poll, the due steps, then a 1-second sleep on the core's clock.
boost::asio::awaitable<void> background_loop(App& app);

// Runs one tick's work (without the sleep).
boost::asio::awaitable<void> run_tick(App& app, std::uint64_t counter);

// The steps, each a no-op when its conditions are not met.
boost::asio::awaitable<void> push_step(App& app);
boost::asio::awaitable<void> crash_report_step(App& app);
void theme_step(App& app);
boost::asio::awaitable<void> config_step(App& app);

// The end of `text`: at most `max` bytes, starting at the first character boundary at or after
// size - max.
std::string_view utf8_tail(std::string_view text, std::size_t max);

// {"app_version", "exception", "kind", "message", "process", "trace"}.
nlohmann::json crash_report_body(std::string_view marker, std::string_view trace);

// The service's recent log: service.log.1 followed by service.log, at most the last 400000 bytes;
// when neither file gives text, the "logs" reply of the service (uncut), or empty. The "logs"
// request is sent in every case, since it also empties the service's buffer. Never fails.
boost::asio::awaitable<std::string> service_log_tail(App& app);

}  // namespace zq::app
