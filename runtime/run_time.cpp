#include "runtime/run_time.hpp"

#include <pthread.h>

#include <exception>

#include <boost/system/system_error.hpp>

#include "runtime/log.hpp"

namespace zq::rt {

namespace asio = boost::asio;

RunTime::RunTime(Options options) : core_(std::make_shared<Core>()) {
  const std::size_t n = options.threads == 0 ? 1 : options.threads;
  core_->ctx.emplace(static_cast<int>(n));
  core_->work.emplace(core_->ctx->get_executor());
  if (options.blocking_threads > 0)
    core_->pool = std::make_unique<asio::thread_pool>(options.blocking_threads);
  std::string name = options.name.substr(0, 15);
  for (std::size_t i = 0; i < n; ++i) {
    core_->threads.emplace_back([ctx = &*core_->ctx, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          // A handler threw; the thread keeps serving the context.
          zq::log::error("zq_runtime", "{}: handler failed: {}", name, e.what());
        }
      }
    });
  }
}

asio::io_context& RunTime::context() { return *core_->ctx; }

asio::any_io_executor RunTime::executor() { return core_->ctx->get_executor(); }

asio::strand<asio::io_context::executor_type> RunTime::make_strand() {
  return asio::make_strand(core_->ctx->get_executor());
}

void RunTime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(make_strand(), std::move(task), [](std::exception_ptr e) {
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

bool RunTime::in_own_thread() const {
  return core_ && core_->ctx->get_executor().running_in_this_thread();
}

void RunTime::Core::stop() {
  work.reset();
  ctx->stop();
  if (pool) pool->stop();
}

void RunTime::Core::join_and_destroy() {
  for (auto& t : threads)
    if (t.joinable()) t.join();
  if (pool) pool->join();
  // Destroys the tasks that did not finish, after every thread has left the context.
  ctx.reset();
  pool.reset();
}

void RunTime::shutdown() {
  std::shared_ptr<Core> core = std::move(core_);
  if (!core) return;
  core->stop();
  const bool on_own_thread = core->ctx->get_executor().running_in_this_thread() ||
                             (core->pool && core->pool->get_executor().running_in_this_thread());
  if (on_own_thread) {
    // Joining ourselves would deadlock: a helper joins once this thread has left run().
    std::thread([core] { core->join_and_destroy(); }).detach();
    return;
  }
  core->join_and_destroy();
}

}  // namespace zq::rt
