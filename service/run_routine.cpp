/*
 * Runs one service lifetime as a coroutine and keeps marker files that tell the next start how
 * this one ended. Requests from the pipe and the periodic health check work on one shared
 * `ServiceState`, built once the pipe is open and the old routes are gone. Whichever branch ends
 * the wait, the same closing steps follow, and only the pipe's result reaches the caller.
 */
#include "service/run_routine.hpp"

#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "runtime/interval.hpp"

#include "core/service_log.hpp"
#include "runtime/log.hpp"

namespace zq::win {
namespace {

constexpr std::string_view TARGET = "zq_windows::service";
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace

std::int64_t system_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool mark_run_start(const fs::path& data_dir, std::int64_t unix_now) {
  std::error_code ec;
  // With `ec` passed, a failed lookup gives false instead of throwing, so an unreadable folder
  // counts as a normal end.
  const bool abnormal = fs::exists(data_dir / "running", ec);
  if (abnormal) {
    log::warn(TARGET, "service: the previous run ended abnormally");
    write_file(data_dir / "last-crash", std::to_string(unix_now < 0 ? 0 : unix_now));
  }
  // Only the file's existence counts, so it stays empty.
  write_file(data_dir / "running", "");
  return abnormal;
}

void mark_run_end(const fs::path& data_dir) {
  std::error_code ignored;
  fs::remove(data_dir / "running", ignored);
}

asio::awaitable<void> health_loop(std::shared_ptr<ServiceState> state, rt::Duration period) {
  // The by-value `state` lives in the coroutine frame and so outlasts every suspension of the
  // loop.
  rt::Interval ticks(*state->context().clock, period);
  for (;;) {
    co_await ticks.tick();
    health_tick(*state);
  }
}

asio::awaitable<Status> run_service(ServiceSettings settings, ServiceContext context,
                                    std::string wintun_path, rt::RunTime& runtime,
                                    asio::awaitable<void> stop, WallClock wall_clock) {
  using namespace asio::experimental::awaitable_operators;

  core::init_logging();
  core::set_log_file(settings.data_dir / "service.log");
  log::info(TARGET, "service: started");
  auto listener = PipeListener::open(co_await asio::this_coro::executor, settings.pipe);
  if (!listener) co_return listener.error();
  mark_run_start(settings.data_dir, wall_clock());
  // Must precede the move of `context` into the state below.
  if (const std::size_t stale = context.network->delete_stale_routes(); stale > 0) {
    log::warn(TARGET, "service: removed {} routes left by an earlier run", stale);
  }

  auto state = std::make_shared<ServiceState>(std::move(context));
  // Each copy of the handler shares ownership of the state, so a connection that outlives the
  // accept loop can still use it.
  RequestHandler handler = [state, wintun_path](const Request& request) {
    return handle_request(*state, wintun_path, request);
  };
  auto ended =
      co_await (serve_pipe(std::move(*listener), std::move(handler), runtime, settings.pipe) ||
                health_loop(state, HEALTH_PERIOD) || std::move(stop));

  Status result;
  // Index 0 is the pipe, 1 the health loop, 2 the stop signal. A pipe error is an ordinary
  // returned value, so it ends the wait too; with index 2 `result` keeps its default.
  if (ended.index() == 0) result = std::get<0>(std::move(ended));
  try {
    // Only trivially destructible temporaries inside co_await (g++ 12 destroys others twice).
    ServiceState* ending = state.get();
    co_await runtime.run_blocking([ending] { end_service(*ending); });
  } catch (...) {
    // The engine's stop cannot fail from here; the end goes on.
  }
  log::info(TARGET, "service: stopped");
  // Comes after the engine's stop, so a process killed during that stop still counts as an
  // abnormal end. A pipe failure that gets here does not.
  mark_run_end(settings.data_dir);
  co_return result;
}

}  // namespace zq::win
