#pragma once
// The service state and the execution of control-pipe requests.
//
// ServiceState is one mutex over the optional running engine. A request holds the mutex for its
// whole execution, so requests from several clients run one at a time; the health tick only tries
// the mutex and skips its tick while a request holds it; the end of the run waits for it. Once the
// end of the run has begun, requests that still arrive are refused, so that no engine can start
// after the last one was stopped.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/pipe_messages.hpp"
#include "service/engine_host.hpp"
#include "service/path_check.hpp"
#include "service/supervision.hpp"

namespace zq::win {

// What the requests and the health tick work with; fixed for the run.
struct ServiceContext {
  EngineStarter start_engine;
  std::shared_ptr<HostNetwork> network;
  std::function<std::shared_ptr<PathCheck>()> start_path_check;
  rt::Clock* clock = &rt::SystemClock::instance();  // outlives the service
};

class ServiceState {
 public:
  explicit ServiceState(ServiceContext context) : context_(std::move(context)) {}

  const ServiceContext& context() const { return context_; }

  std::mutex mutex;
  std::optional<Engine> engine;  // none: disconnected
  bool ending = false;           // the end of the run has taken the engine

 private:
  ServiceContext context_;
};

// Executes one request; blocking (call it on the blocking pool). Holds the state's mutex.
Response handle_request(ServiceState& state, const std::string& wintun_path,
                        const Request& request);

// One health tick: when no request holds the mutex and an engine runs, checks the network and the
// tunnel. False when the tick was skipped because the mutex was taken.
bool health_tick(ServiceState& state);

// The end of the run: waits for a running request, takes the engine out and stops it; requests
// after this are refused.
void end_service(ServiceState& state);

// Starts an engine with its supervision: bypass routes first, then the engine, the path check and
// the snapshot of the default routes.
Result<Engine> start_engine(const ServiceContext& context, const std::string& wintun_path,
                            std::string profile, std::vector<std::string> exclude);

// Stops the path check and the engine and deletes the bypass routes.
void stop_engine(Engine& engine);

// The "state" word of a status detail: its first word, words being separated by white space;
// "disconnected" when it has none.
std::string state_word(std::string_view detail);

}  // namespace zq::win
