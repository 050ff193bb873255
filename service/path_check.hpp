#pragma once
// The path check: every 10 seconds a thread "path-check" asks a public resolver for a fixed name
// and counts failed probes in a row. Its socket is not bound to the physical interface, so while
// the tunnel's routes are on the query travels through the tunnel: a passing probe proves that
// traffic gets through, not just that a session exists. The health tick reads the count (see
// supervision.hpp) and pauses the probes while the routes are off.
//
// The thread shares only the three atomic flags of PathCheck with the rest of the service.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.hpp"

namespace zq::win {

struct PathCheck {
  std::atomic<std::uint32_t> failures{0};  // failed probes in a row
  std::atomic<bool> enabled{true};         // probes run only while set
  std::atomic<bool> stop{false};           // the thread ends at its next check
};

inline constexpr std::size_t PROBE_BUFFER = 512;

// The host name the probes ask for, fixed when the service is built.
std::string default_probe_host();

struct PathCheckSettings {
  // Tried in this order; "address:port", an IPv6 address in brackets.
  std::vector<std::string> resolvers = {"1.1.1.1:53", "8.8.8.8:53"};
  std::string host = default_probe_host();
  std::chrono::milliseconds timeout{3000};    // receive time-out per resolver
  std::chrono::milliseconds interval{10000};  // before the first probe and after every probe
};

// The query identifier for the nanoseconds within the current second.
std::uint16_t probe_identifier(std::uint32_t nanoseconds);

// A standard query (RFC 1035) for the A record of `host`, recursion desired.
Bytes build_probe_query(std::string_view host, std::uint16_t identifier);

// Any answer to our query proves the path: at least a header, our identifier, the response flag.
bool probe_answer_accepted(ByteView answer, std::uint16_t identifier);

// One probe over the resolvers in order; true when one of them answered (or when no local socket
// can be made, which is not the tunnel's fault).
bool run_probe(const PathCheckSettings& settings);

using Prober = std::function<bool()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The thread's body: sleep, then while not stopped probe (when enabled) and sleep again.
void path_check_loop(PathCheck& check, const Prober& probe, const Sleeper& sleep,
                     std::chrono::milliseconds interval);

// Creates the flags and starts the detached thread "path-check" with real probes; when the thread
// cannot be started the flags stay at their initial values and a warning is logged.
std::shared_ptr<PathCheck> start_path_check(const PathCheckSettings& settings);

}  // namespace zq::win
