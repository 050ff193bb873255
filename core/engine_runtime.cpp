/*
 * Owns an io_context and the threads that run it. A work guard keeps idle workers from returning
 * until shutdown, which the destructor also calls.
 */
#include "core/engine_runtime.hpp"

#include <cassert>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "runtime/run_time.hpp"

namespace zq::core {
namespace {

struct WorkerStart {
  boost::asio::io_context* io;
  std::string name;
};

void* worker_main(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  // Linux allows 15 characters plus the terminator; a longer name would make the call fail.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  rt::run_worker(*start->io);
  return nullptr;
}

}  // namespace

EngineRunTime::EngineRunTime()
    : io_(std::make_unique<boost::asio::io_context>()), work_(boost::asio::make_work_guard(*io_)) {}

Result<std::unique_ptr<EngineRunTime>> EngineRunTime::start(std::size_t workers,
                                                            const std::string& name) {
  std::unique_ptr<EngineRunTime> rt(new EngineRunTime());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, ENGINE_THREAD_STACK);
  for (std::size_t i = 0; i < workers; ++i) {
    pthread_t thread;
    auto* start = new WorkerStart{rt->io_.get(), name};
    // Once creation succeeds, worker_main owns and frees `start`; only on failure is it freed
    // here. The early return also destroys rt, which stops and joins the workers already running.
    if (int rc = pthread_create(&thread, &attr, worker_main, start); rc != 0) {
      delete start;
      pthread_attr_destroy(&attr);
      return other_error(fmt::format("engine run time: {}", platform::os_error_text(rc)));
    }
    rt->threads_.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  return rt;
}

EngineRunTime::~EngineRunTime() { shutdown(); }

void EngineRunTime::shutdown() {
  if (!io_) return;
  work_.reset();
  io_->stop();
  for (pthread_t t : threads_) {
    assert(!pthread_equal(t, pthread_self()));
    pthread_join(t, nullptr);
  }
  threads_.clear();
  // Must follow the joins, since workers use the context through a raw pointer. The null pointer
  // makes a second call return at once.
  io_.reset();
}

}  // namespace zq::core
