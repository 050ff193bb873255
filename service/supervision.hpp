#pragma once
// Fail-open supervision of a running engine. While an engine runs, the default routes point into
// the tunnel; when the tunnel cannot carry traffic the machine would be cut off. The health tick
// therefore calls two checks every 5 seconds, under the service state's lock:
//
//   check_tunnel_health   routes off after 20 s without a server ("up"), until the next "up";
//                         routes off for 60, 120, 240, 480, 600, 600... s and a reconnect when the
//                         link says "up" but 3 path checks in a row failed; the period falls back
//                         to 60 s after 600 s of routes on.
//   check_network_change  a new physical default route (interface, or a family appearing or
//                         going) re-creates the bypass routes and asks for a reconnect.
//
//   state       routes   leaves to
//   ON          on       OFF-DOWN after 20 s without "up"; OFF-TIMED after 3 failed path checks
//   OFF-DOWN    off      ON at the first tick that sees "up" (off_until unset)
//   OFF-TIMED   off      ON at the first tick that sees "up" at or after off_until
//
// A switch that fails changes nothing and is tried again at the next tick. Time comes in as `now`.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/engine_host.hpp"
#include "service/path_check.hpp"

namespace zq::win {

inline constexpr std::chrono::seconds NO_SERVER_LIMIT{20};
inline constexpr std::chrono::seconds MIN_OFF_PERIOD{60};
inline constexpr std::chrono::seconds MAX_OFF_PERIOD{600};
inline constexpr std::chrono::seconds OFF_PERIOD_RESET_AFTER{600};
inline constexpr std::uint32_t MAX_PATH_FAILURES = 2;

// A running engine with the supervision fields the service keeps beside it.
struct Engine {
  std::unique_ptr<EngineCore> core;

  bool routes_off = false;                            // switched off by the supervision
  SteadyClock::duration off_period = MIN_OFF_PERIOD;  // next off period after failed path checks
  TimePoint routes_on_since{};                        // routes last switched on (or engine start)
  std::optional<TimePoint> down_since;                // link not "up" since then
  std::optional<TimePoint> off_until;                 // end of the current off period
  std::vector<std::string> exclude;                   // kept to rebuild the bypass routes
  std::unique_ptr<BypassRoutes> bypass_routes;        // the bypass routes that exist now
  PhysicalRoutes default_routes;                      // physical default routes at the last check
  std::shared_ptr<PathCheck> path_check;
};

void check_tunnel_health(Engine& engine, TimePoint now);
void check_network_change(Engine& engine, HostNetwork& network);

}  // namespace zq::win
