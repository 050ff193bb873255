#include "runtime/run_time.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include <boost/system/system_error.hpp>

#include "runtime/log.hpp"
#include "runtime/spin_mutex.hpp"

namespace zq::rt {

namespace asio = boost::asio;

namespace {

// The run time whose thread this is, and whether it is one of its blocking pool's. Set once when
// the thread starts: unlike asking the context, it still answers once the context is gone.
thread_local const void* t_core = nullptr;
thread_local bool t_in_pool = false;

// A worker that ran out of work keeps looking for more for a while before it sleeps: work handed
// over meanwhile (by the other worker, or another thread) is picked up without a system call,
// since Asio wakes a thread (futex, or the reactor's interrupter) only when it is blocked. A
// look-out that ends in sleep halves the next one, so a worker woken only now and then (timers,
// a trickle of packets) soon spins little; one that finds work restores the full length.
constexpr std::chrono::microseconds SPIN_MAX{50};
constexpr std::chrono::microseconds SPIN_MIN{6};
// Between two looks: each look takes the context's mutex, which a posting thread needs too (a
// contended one puts it to sleep in the kernel).
constexpr std::chrono::microseconds LOOK_EVERY{3};

}  // namespace

void run_worker(asio::io_context& ctx) {
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds spin = SPIN_MAX;
  for (;;) {
    if (ctx.run_one() == 0) return;  // stopped
    auto idle_since = Clock::now();
    bool looked = false;  // at least once in vain since the last work
    for (;;) {
      if (ctx.poll() > 0) {
        if (looked) spin = SPIN_MAX;
        looked = false;
        idle_since = Clock::now();
        continue;
      }
      // A stopped context also polls nothing: run_one() then returns at once.
      auto now = Clock::now();
      if (now - idle_since >= spin) {
        spin = std::max<std::chrono::nanoseconds>(spin / 2, SPIN_MIN);
        break;
      }
      looked = true;
      const auto next = now + LOOK_EVERY;
      do {
        for (int i = 0; i < 16; ++i) cpu_relax();
      } while (Clock::now() < next);
    }
  }
}

namespace {

std::thread start_thread(const void* core, asio::io_context& ctx, bool pool, std::string name) {
  return std::thread([core, ctx = &ctx, pool, name = std::move(name)] {
    t_core = core;
    t_in_pool = pool;
    if (!pool) pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
      try {
        // The blocking pool's threads sleep in run(): its work is long, and waits for nothing.
        if (pool)
          ctx->run();
        else
          run_worker(*ctx);
        return;
      } catch (const std::exception& e) {
        // A handler threw; the thread keeps serving the context.
        zq::log::error("zq_runtime", "{}{}: handler failed: {}", name, pool ? " blocking pool" : "",
                       e.what());
      }
    }
  });
}

}  // namespace

RunTime::RunTime(const Options& options) : core_(std::make_shared<Core>()) {
  const std::size_t n = options.threads == 0 ? 1 : options.threads;
  core_->ctx.emplace(static_cast<int>(n));
  core_->work.emplace(core_->ctx->get_executor());
  const std::string name = options.name.substr(0, 15);
  if (options.blocking_threads > 0) {
    core_->pool.emplace(static_cast<int>(options.blocking_threads));
    core_->pool_work.emplace(core_->pool->get_executor());
    for (std::size_t i = 0; i < options.blocking_threads; ++i)
      core_->pool_threads.push_back(start_thread(core_.get(), *core_->pool, true, name));
  }
  for (std::size_t i = 0; i < n; ++i)
    core_->threads.push_back(start_thread(core_.get(), *core_->ctx, false, name));
}

RunTime::~RunTime() {
  shutdown();
  if (!helper_.joinable()) return;
  // The helper joins the run time's threads: one of them (or the helper itself, destroying a
  // task that owned this run time) cannot wait for it.
  if (helper_.get_id() == std::this_thread::get_id() || t_core == helper_core_)
    helper_.detach();
  else
    helper_.join();
}

asio::io_context& RunTime::context() {
  std::shared_lock lk(mu_);
  // A task still running on one of our threads while shutdown goes on may ask; it is ended
  // the way cancellation ends it.
  if (!core_) throw boost::system::system_error(asio::error::operation_aborted);
  return *core_->ctx;
}

asio::any_io_executor RunTime::executor() { return context().get_executor(); }

asio::strand<asio::io_context::executor_type> RunTime::make_strand() {
  return asio::make_strand(context().get_executor());
}

void RunTime::spawn(asio::awaitable<void> task) {
  std::shared_lock lk(mu_);
  if (!core_) return;  // shutdown has begun: the task is destroyed unstarted (after the lock)
  asio::co_spawn(asio::make_strand(core_->ctx->get_executor()), std::move(task),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     if (err.code() != asio::error::operation_aborted)
                       zq::log::error("zq_runtime", "task failed: {}", err.what());
                   } catch (const std::exception& err) {
                     zq::log::error("zq_runtime", "task failed: {}", err.what());
                   } catch (...) {
                     zq::log::error("zq_runtime", "task failed");
                   }
                 });
}

asio::io_context::executor_type RunTime::blocking_executor() const {
  std::shared_lock lk(mu_);
  if (!core_) throw boost::system::system_error(asio::error::operation_aborted);
  return core_->pool->get_executor();
}

bool RunTime::in_own_thread() const {
  std::shared_lock lk(mu_);
  return core_ && t_core == core_.get() && !t_in_pool;
}

bool RunTime::is_shut_down() const {
  std::shared_lock lk(mu_);
  return core_ == nullptr;
}

void RunTime::Core::stop() {
  work.reset();
  ctx->stop();
  pool_work.reset();
  if (pool) pool->stop();
}

void RunTime::Core::join_and_destroy() {
  for (auto& t : threads)
    if (t.joinable()) t.join();
  for (auto& t : pool_threads)
    if (t.joinable()) t.join();
  // Once every thread has left: first the pool, whose queued work holds tasks waiting for it
  // (and their strands), then the context with the tasks that did not finish.
  pool.reset();
  ctx.reset();
}

void RunTime::shutdown() {
  std::shared_ptr<Core> core;
  {
    std::unique_lock lk(mu_);
    core = std::move(core_);
    if (!core) return;
    core->stop();
    if (t_core == core.get()) {
      // Joining ourselves would deadlock: a helper joins once this thread has left run().
      helper_core_ = core.get();
      helper_ = std::thread([core] { core->join_and_destroy(); });
      return;
    }
  }
  core->join_and_destroy();
}

}  // namespace zq::rt
