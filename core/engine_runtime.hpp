#pragma once
// The engine's own run time: an io_context run by worker threads named "zq-core", each with a
// 512 KiB stack. Shutting it down stops the context, waits for the workers and then destroys the
// context, which drops every task still pending (their frames, and what they own, go with it).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/error.hpp"

namespace zq::core {

inline constexpr std::size_t ENGINE_WORKERS = 2;
inline constexpr std::size_t ENGINE_THREAD_STACK = 512 * 1024;

class EngineRunTime {
 public:
  // Starts the workers; fails with the thread creation message.
  static Result<std::unique_ptr<EngineRunTime>> start(std::size_t workers = ENGINE_WORKERS,
                                                      const std::string& name = "zq-core");
  ~EngineRunTime();  // shutdown()
  EngineRunTime(const EngineRunTime&) = delete;
  EngineRunTime& operator=(const EngineRunTime&) = delete;

  boost::asio::io_context& context() { return *io_; }
  boost::asio::any_io_executor executor() { return io_->get_executor(); }

  // Stops, joins the workers and drops every pending task. Idempotent. Never called from one of
  // its own workers (the engine is stopped from the service's threads).
  void shutdown();

 private:
  EngineRunTime();
  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<pthread_t> threads_;
};

}  // namespace zq::core
