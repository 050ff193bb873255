#pragma once
// A run time: an io_context run by N named threads (see run_worker), plus a pool for blocking work.
//
// spawn() starts a detached task on its own strand (tasks run in parallel, each serialised with
// itself and its cancellation). shutdown() stops the context, joins the threads and then
// destroys the pool and the context, which destroys every task that has not finished (their
// destructors run, so channels close and tokens drop). Called from one of the run time's own
// threads (or from its blocking pool) it cannot join that thread: it stops everything and hands
// the joining and the destruction to a helper thread, and returns at once; the destructor, run
// on any other thread, then waits for that helper.
//
// Thread-safe: spawn() may race with shutdown() (a task spawned once shutdown has begun is
// destroyed unstarted), except that shutdown() and the destructor must not race with each other.
// Executors and strands taken from context(), executor() or make_strand() must not be used once
// shutdown() has begun; asked for after that (by a task that was running when it began), they
// throw operation_aborted. run_blocking() is for the run time's own tasks.

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zq::rt {

// Runs `ctx` on the calling thread until it is stopped, as RunTime's workers do: after its last
// piece of work a worker looks for more for up to 50 µs before it sleeps, so work handed over by
// another busy thread meanwhile costs no wake-up. Like io_context::run(), it also returns once the
// context runs out of work, and a handler's exception propagates. For other pools of workers.
void run_worker(boost::asio::io_context& ctx);

class RunTime {
 public:
  struct Options {
    std::string name = "zq-core";  // thread name (at most 15 characters are kept)
    std::size_t threads = 2;
    std::size_t blocking_threads = 0;  // 0: no blocking pool
  };

  explicit RunTime(const Options& options);
  RunTime(const RunTime&) = delete;
  RunTime& operator=(const RunTime&) = delete;
  ~RunTime();

  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  boost::asio::strand<boost::asio::io_context::executor_type> make_strand();

  // Starts `task` detached on a new strand. An exception that ends it (other than cancellation)
  // is logged.
  void spawn(boost::asio::awaitable<void> task);

  // Runs f() on the blocking pool and resumes the caller on its own executor with the result
  // (exceptions propagate). Requires a pool (blocking_threads > 0). Throws operation_aborted
  // once shutdown has begun.
  template <class F>
  auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>>;

  // True on one of this run time's threads (not its blocking pool).
  bool in_own_thread() const;
  bool is_shut_down() const;

  // Stops and joins (see above). Idempotent.
  void shutdown();

 private:
  struct Core {
    // The tasks' context and its threads, then the blocking pool's (empty without a pool).
    std::optional<boost::asio::io_context> ctx;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::optional<boost::asio::io_context> pool;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        pool_work;
    std::vector<std::thread> pool_threads;

    void stop();
    void join_and_destroy();
  };

  // The pool's executor; throws operation_aborted once shutdown has begun.
  boost::asio::io_context::executor_type blocking_executor() const;

  // Guards core_ and helper_. spawn() holds it shared until its task is handed to the context,
  // so the context is never destroyed under it.
  mutable std::shared_mutex mu_;
  std::shared_ptr<Core> core_;
  std::thread helper_;                 // joins and destroys after a shutdown from an own thread
  const Core* helper_core_ = nullptr;  // the core helper_ tears down
};

template <class F>
auto RunTime::run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Called from a task of this run time, the pool outlives the hand-over below: shutdown joins
  // the task's thread before it destroys the pool.
  auto pool_ex = blocking_executor();
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        pool_ex,
        [f = std::move(f)]() mutable -> boost::asio::awaitable<void> {
          f();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    // optional<> because co_spawn needs a default-constructible result.
    auto r = co_await boost::asio::co_spawn(
        pool_ex,
        [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> {
          co_return std::optional<R>(f());
        },
        boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace zq::rt
