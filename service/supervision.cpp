/*
 * Decides at each tick whether the engine's routes stay in the tunnel, from the link's status
 * line, the path check's failure count and the time passed in. The state lives in the Engine
 * fields, and the path check is paused while the routes are off. A separate check compares the
 * physical default routes with the last ones seen and rebuilds the bypass routes when they differ.
 */
#include "service/supervision.hpp"

#include "runtime/log.hpp"

namespace zq::win {
namespace {

constexpr std::string_view TARGET = "zq_windows::tunnel";

using std::chrono::duration_cast;
using std::chrono::seconds;

long long whole_seconds(SteadyClock::duration duration) {
  return duration_cast<seconds>(duration).count();
}

// Sends the internet directly and pauses the path check; false (logged) when the routes stay.
bool take_routes_off(Engine& engine) {
  // The switch comes before the flags, so after a failure they still describe the real routes and
  // the next tick tries again.
  if (Status off = engine.core->set_routes(false); !off) {
    log::warn(TARGET, "routes off: {}", off.error());
    return false;
  }
  engine.routes_off = true;
  engine.path_check->enabled.store(false);
  return true;
}

}  // namespace

void check_tunnel_health(Engine& engine, TimePoint now) {
  PathCheck& path = *engine.path_check;
  const bool up = engine.core->status_line().starts_with("up");

  if (up) {
    // Even one tick with the link up restarts the count towards NO_SERVER_LIMIT.
    engine.down_since.reset();
    if (!engine.routes_off) {
      // The limit is 2, so the third failure switches the routes off.
      if (path.failures.load() > MAX_PATH_FAILURES) {
        if (!take_routes_off(engine)) return;
        engine.off_until = now + engine.off_period;
        log::warn(TARGET,
                  "linked, but nothing gets through the tunnel: routes off for {} s, reconnecting",
                  whole_seconds(engine.off_period));
        // Doubled after use: 60 s now, 120 s next time; 480 s doubles to 960 s and is cut to 600
        // s.
        engine.off_period = std::min<SteadyClock::duration>(engine.off_period * 2, MAX_OFF_PERIOD);
        engine.core->request_reconnect();
        return;
      }
      if (engine.off_period > MIN_OFF_PERIOD &&
          now - engine.routes_on_since >= OFF_PERIOD_RESET_AFTER) {
        engine.off_period = MIN_OFF_PERIOD;
      }
      return;
    }
    // With an off period from 100 s to 160 s, a tick at 155 s leaves here and one at 160 s goes
    // on. Without an end time the routes return at once.
    if (engine.off_until && now < *engine.off_until) return;
    if (Status on = engine.core->set_routes(true); !on) {
      log::warn(TARGET, "routes on: {}", on.error());
      return;
    }
    engine.routes_off = false;
    engine.off_until.reset();
    // Cleared before the path check resumes; the old count would switch the routes off again at
    // the next tick.
    path.failures.store(0);
    path.enabled.store(true);
    engine.routes_on_since = now;
    log::info(TARGET, "server back: routes on");
    return;
  }

  // Kept from the first tick without a link, so a failed switch is retried at the next tick
  // without a new 20 s wait.
  if (!engine.down_since) engine.down_since = now;
  if (engine.routes_off) return;
  if (now - *engine.down_since < NO_SERVER_LIMIT) return;
  if (!take_routes_off(engine)) return;
  log::warn(TARGET, "no server for {} s: routes off, the internet goes directly",
            NO_SERVER_LIMIT.count());
}

void check_network_change(Engine& engine, HostNetwork& network) {
  PhysicalRoutes now = network.default_routes_snapshot();
  if (now == engine.default_routes) return;
  log::info(TARGET, "network changed: {} → {}", format_routes(engine.default_routes),
            format_routes(now));
  engine.default_routes = now;
  // The old routes go before the new ones are added. Assigning alone would destroy the old list
  // last, and with it a route that both lists share.
  engine.bypass_routes.reset();
  engine.bypass_routes = network.add_bypass_routes(engine.exclude);
  engine.core->request_reconnect();
}

}  // namespace zq::win
