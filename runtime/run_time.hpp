#pragma once
// A run time: an io_context run by N named threads, plus a pool for blocking work.
//
// spawn() starts a detached task on its own strand (tasks run in parallel, each serialised with
// itself and its cancellation). shutdown() stops the context, joins the threads and then
// destroys the context, which destroys every task that has not finished (their destructors run,
// so channels close and tokens drop). Called from one of the run time's own threads (or from
// its blocking pool) it cannot join that thread: it stops everything and hands the joining and
// the destruction to a detached helper thread, and returns at once.
//
// Thread-safe, except that shutdown() and the destructor must not race with each other.

#include <cstddef>
#include <memory>
#include <optional>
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
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zq::rt {

class RunTime {
 public:
  struct Options {
    std::string name = "zq-core";      // thread name (at most 15 characters are kept)
    std::size_t threads = 2;
    std::size_t blocking_threads = 0;  // 0: no blocking pool
  };

  explicit RunTime(Options options);
  RunTime(const RunTime&) = delete;
  RunTime& operator=(const RunTime&) = delete;
  ~RunTime() { shutdown(); }

  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  boost::asio::strand<boost::asio::io_context::executor_type> make_strand();

  // Starts `task` detached on a new strand. An exception that ends it (other than cancellation)
  // is logged.
  void spawn(boost::asio::awaitable<void> task);

  // Runs f() on the blocking pool and resumes the caller on its own executor with the result
  // (exceptions propagate). Requires a pool (blocking_threads > 0).
  template <class F>
  auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>>;

  // True on one of this run time's threads (not its blocking pool).
  bool in_own_thread() const;
  bool is_shut_down() const { return core_ == nullptr; }

  // Stops and joins (see above). Idempotent.
  void shutdown();

 private:
  struct Core {
    std::optional<boost::asio::io_context> ctx;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::unique_ptr<boost::asio::thread_pool> pool;

    void stop();
    void join_and_destroy();
  };
  std::shared_ptr<Core> core_;
};

template <class F>
auto RunTime::run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto pool_ex = core_->pool->get_executor();
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        pool_ex, [f = std::move(f)]() mutable -> boost::asio::awaitable<void> {
          f();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    // optional<> because co_spawn needs a default-constructible result.
    auto r = co_await boost::asio::co_spawn(
        pool_ex, [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> {
          co_return std::optional<R>(f());
        },
        boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace zq::rt
