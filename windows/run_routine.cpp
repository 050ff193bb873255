/*
 * Runs the service from start to stop and records in data_dir whether it ended in order.
 * run_service opens the pipe, races the request server, the health loop and the caller's stop, and
 * then ends the shared ServiceState on the pool. The file "running" is there from mark_run_start
 * to mark_run_end, so finding it at a start means the run before did not get to its end.
 */
#include "windows/run_routine.hpp"

#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<void> end_on_pool(std::shared_ptr<ServiceState> state) {
  end_service(*state);
  co_return;
}

}  // namespace

std::int64_t system_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool mark_run_start(const fs::path& data_dir, std::int64_t unix_now) {
  std::error_code ec;
  const bool abnormal = fs::exists(data_dir / "running", ec);
  if (abnormal) {
    log::warn(TARGET, "service: the previous run ended abnormally");
    // The time noted is that of this start, when the crash is discovered; a clock set before 1970
    // gives 0.
    write_file(data_dir / "last-crash", std::to_string(unix_now < 0 ? 0 : unix_now));
  }
  write_file(data_dir / "running", "");
  return abnormal;
}

void mark_run_end(const fs::path& data_dir) {
  std::error_code ignored;
  fs::remove(data_dir / "running", ignored);
}

asio::awaitable<void> health_loop(std::shared_ptr<ServiceState> state, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    // Deadlines are absolute, so the time a tick takes does not add up as drift. The first tick
    // comes at once. With a period of 5 s and a first tick of 12 s, those due at 5 s and 10 s
    // follow immediately and the next waits for 15 s.
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    health_tick(*state);
    next += period;
  }
}

asio::awaitable<Status> run_service(ServiceSettings settings, ServiceContext context, std::string wintun_path,
                                    asio::thread_pool& pool, asio::awaitable<void> stop, WallClock wall_clock) {
  using namespace asio::experimental::awaitable_operators;

  core::init_logging();
  core::set_log_file(settings.data_dir / "service.log");
  log::info(TARGET, "service: started");
  auto listener = PipeListener::open(co_await asio::this_coro::executor, settings.pipe);
  // Leaves before the marker is touched, so a start that cannot open the pipe is not counted as a
  // run.
  if (!listener) co_return listener.error();
  mark_run_start(settings.data_dir, wall_clock());
  // Must come before the move of context into the state below.
  if (const std::size_t stale = context.network->delete_stale_routes(); stale > 0) {
    log::warn(TARGET, "service: removed {} routes left by an earlier run", stale);
  }

  auto state = std::make_shared<ServiceState>(std::move(context));
  RequestHandler handler = [state, wintun_path](const Request& request) {
    return handle_request(*state, wintun_path, request);
  };
  // The first to finish cancels the other two. The health loop returns only when its timer wait
  // fails, as it does on cancellation, so normally the server or stop decides.
  auto ended = co_await (serve_pipe(std::move(*listener), std::move(handler), pool, settings.pipe.max_line) ||
                         health_loop(state, HEALTH_PERIOD) || std::move(stop));

  Status result;
  // Index 0 is serve_pipe, the only one with a Status to pass on; after a stop, result keeps its
  // default, success.
  if (ended.index() == 0) result = std::get<0>(std::move(ended));
  try {
    // end_service is an ordinary call, so it runs on a pool thread and leaves this coroutine's
    // executor free meanwhile.
    co_await asio::co_spawn(pool, end_on_pool(state), asio::use_awaitable);
  } catch (...) {
    // The engine's stop cannot fail from here; the end goes on.
  }
  log::info(TARGET, "service: stopped");
  mark_run_end(settings.data_dir);
  co_return result;
}

}  // namespace zq::win
