#pragma once
// The run routine: the body of the running service, the same in the console and under systemd.
//
//   start   log set-up, "service: started", the `running` and `last-crash` markers, routes that an
//           earlier run left behind are deleted
//   wait    on three branches at once: the control-pipe server, the 5-second health tick and the
//           stop signal; the first to end ends the wait and the other two are cancelled
//   end     the engine is taken out and stopped, "service: stopped", the `running` marker goes
//
// A run that ends without its orderly end leaves `running` behind; the next start then writes the
// time of that discovery into `last-crash`, which the application reports.
//
// The control pipe is opened right after "service: started", before the markers and the routes
// are touched: a second service started beside a running one fails there and leaves the first
// one's marker, routes and engine alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/error.hpp"
#include "runtime/run_time.hpp"
#include "service/path_check.hpp"
#include "service/pipe_server.hpp"
#include "service/service_state.hpp"

namespace zq::win {

inline constexpr const char* DEFAULT_DATA_DIR = "/var/lib/orlune";
inline constexpr std::chrono::milliseconds HEALTH_PERIOD{5000};

struct ServiceSettings {
  std::filesystem::path data_dir = DEFAULT_DATA_DIR;  // service.log and the markers
  PipeSettings pipe;
  PathCheckSettings path_check;
};

// Unix seconds now.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// The markers at the start of a run: when `running` is there the previous run ended abnormally;
// then `last-crash` gets `unix_now` (0 before 1970). Writes `running`. True when the previous run
// ended abnormally. Write failures are ignored.
bool mark_run_start(const std::filesystem::path& data_dir, std::int64_t unix_now);
// Removes `running`; a failure is ignored.
void mark_run_end(const std::filesystem::path& data_dir);

// Ticks at once and then every `period` on a fixed grid of the state's clock (missed ticks follow
// at once), each time running health_tick. Ends only when cancelled.
asio::awaitable<void> health_loop(std::shared_ptr<ServiceState> state, rt::Duration period);

// Runs the service until `stop` completes (success) or the control pipe fails (its error, also
// when it cannot be opened).
// `context` reaches the engine and the routing table; connections and requests run on `runtime`.
// Run it on a strand of its own (the three-way wait is not safe across threads otherwise).
asio::awaitable<Status> run_service(ServiceSettings settings, ServiceContext context,
                                    std::string wintun_path, rt::RunTime& runtime,
                                    asio::awaitable<void> stop,
                                    WallClock wall_clock = system_unix_seconds);

}  // namespace zq::win
