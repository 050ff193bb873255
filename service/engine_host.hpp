#pragma once
// What the service host needs of the tunnel engine and of the machine's routing table. The engine
// and the routing functions live in other libraries; the service reaches them only through these
// seams, which the program fills with the real ones and tests with fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace zq::win {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = rt::TimePoint;

// A running engine: the adapter with its split default routes, the flows and the tunnel.
class EngineCore {
 public:
  virtual ~EngineCore() = default;
  // The status text; its first word is "up", "connecting" or "stopped".
  virtual std::string status_line() const = 0;
  // Switches the split default routes on or off; succeeds at once when they already are.
  virtual Status set_routes(bool on) = 0;
  // Wakes the engine's reconnect logic once.
  virtual void request_reconnect() = 0;
  // Stops the engine and waits for its run time; blocking.
  virtual void stop() = 0;
};

struct EngineStart {
  std::string wintun_path;           // the adapter library's path (kept for the engine's start)
  std::string profile;               // connection profile text
  std::vector<std::string> exclude;  // networks around the tunnel
  // Run by the start once the profile reads and the split routes and DNS are set: adds the
  // bypass routes. Not run when the start fails before that.
  std::function<void()> add_bypass_routes;
};

// Starts an engine; blocking. Errors carry the text the connect reply shows.
using EngineStarter = std::function<Result<std::unique_ptr<EngineCore>>(const EngineStart&)>;

// The best default route of one address family outside the tunnel adapter. Its gateway is not part
// of it: a new gateway on the same interface is not a new network.
struct PhysicalRoute {
  std::uint32_t index = 0;  // interface index
  std::uint64_t luid = 0;   // interface identity (on Linux the index again)
  friend bool operator==(const PhysicalRoute&, const PhysicalRoute&) = default;
};

// IPv4 first, IPv6 second.
using PhysicalRoutes = std::pair<std::optional<PhysicalRoute>, std::optional<PhysicalRoute>>;

// "(Some((12, 844)), None)"
std::string format_routes(const PhysicalRoutes& routes);

// Routes around the tunnel for excluded networks; destroying the object deletes its routes.
class BypassRoutes {
 public:
  virtual ~BypassRoutes() = default;
};

// The routing-table work of the service host.
class HostNetwork {
 public:
  virtual ~HostNetwork() = default;
  // The physical default routes of both families now.
  virtual PhysicalRoutes default_routes_snapshot() = 0;
  // One route per network of `exclude` through the physical default gateway of its family; null
  // for an empty list. Entries that do not read or cannot be routed are skipped.
  virtual std::unique_ptr<BypassRoutes> add_bypass_routes(
      const std::vector<std::string>& exclude) = 0;
  // Deletes the routes an earlier run of the service left behind; returns how many.
  virtual std::size_t delete_stale_routes() = 0;
};

}  // namespace zq::win
