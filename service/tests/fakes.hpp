/*
 * Lets tests drive the service without a real engine, adapter or network. FakeService builds the
 * context that the service runs on; a test scripts the outcomes through the control block and the
 * network's setters, then compares the journal with the calls it expects. The engines and the
 * network write to the same journal, so the order between an engine's start or stop and a bypass
 * change can be checked too. The control block is held by shared pointer because the engines made
 * from it belong to the service, not to the test.
 */
#pragma once
// Fakes of the engine and the routing table that record what the service does to them, in order,
// in one shared journal.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/engine_host.hpp"
#include "service/service_state.hpp"

namespace zq::win::test {

struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Empties the journal as it reads it, so each call returns just the entries added since the one
  // before.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(entries, {});
  }
};

// Shared by the test and every engine the fake starter makes.
struct EngineControl {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::mutex mutex;
  std::string status = "connecting tcp=0 udp=0 min_rx=0KB min_tx=0KB rxq=0KB heap=0KB";
  bool fail_routes = false;
  std::optional<Error> start_error;
  int started = 0;
  std::function<void()> stopping;  // runs inside each engine's stop, when set
};

class FakeEngine final : public EngineCore {
 public:
  FakeEngine(std::shared_ptr<EngineControl> control, int number)
      : control_(std::move(control)), number_(number) {}
  std::string status_line() const override {
    std::lock_guard lock(control_->mutex);
    return control_->status;
  }
  Status set_routes(bool on) override {
    // Recorded before the failure flag is looked at, so a refused switch shows in the journal as
    // well.
    control_->journal->add(fmt::format("engine {} routes {}", number_, on ? "on" : "off"));
    std::lock_guard lock(control_->mutex);
    if (control_->fail_routes) return other_error("route: access denied (os error 13)");
    return {};
  }
  void request_reconnect() override {
    control_->journal->add(fmt::format("engine {} reconnect", number_));
  }
  void stop() override {
    // Called without the control's mutex, so the hook may take that lock itself, for example to
    // change the status. Entries that it adds come before this engine's stop entry.
    if (control_->stopping) control_->stopping();
    control_->journal->add(fmt::format("engine {} stop", number_));
  }

 private:
  std::shared_ptr<EngineControl> control_;
  int number_;
};

inline EngineStarter fake_starter(std::shared_ptr<EngineControl> control) {
  return [control =
              std::move(control)](const EngineStart& start) -> Result<std::unique_ptr<EngineCore>> {
    std::unique_lock lock(control->mutex);
    if (control->start_error) {
      lock.unlock();
      control->journal->add(fmt::format("start failed: {}", control->start_error->text()));
      return *control->start_error;
    }
    // Numbers start at 1 and a failed start uses none up: after one failure and two successes the
    // engines are 1 and 2.
    const int number = ++control->started;
    lock.unlock();
    control->journal->add(
        fmt::format("engine {} start {} {}", number, start.profile, start.wintun_path));
    // Runs after the start entry is written, so a bypass added by the callback is journalled
    // behind the start it belongs to.
    if (start.add_bypass_routes) start.add_bypass_routes();
    return std::unique_ptr<EngineCore>(std::make_unique<FakeEngine>(control, number));
  };
}

class FakeBypass final : public BypassRoutes {
 public:
  FakeBypass(std::shared_ptr<Journal> journal, std::string what)
      : journal_(std::move(journal)), what_(std::move(what)) {}
  // The handle's lifetime stands for the routes' lifetime, so the journal shows the moment the
  // service lets go of them.
  ~FakeBypass() override { journal_->add("bypass delete " + what_); }

 private:
  std::shared_ptr<Journal> journal_;
  std::string what_;
};

class FakeNetwork final : public HostNetwork {
 public:
  explicit FakeNetwork(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  PhysicalRoutes default_routes_snapshot() override {
    std::lock_guard lock(mutex_);
    return routes_;
  }
  std::unique_ptr<BypassRoutes> add_bypass_routes(
      const std::vector<std::string>& exclude) override {
    // No handle and no entry for an empty list; the bridge test holds the real network to the same
    // null result.
    if (exclude.empty()) return nullptr;
    const std::string what = fmt::format("{}", fmt::join(exclude, ","));
    journal_->add("bypass add " + what);
    return std::make_unique<FakeBypass>(journal_, what);
  }
  std::size_t delete_stale_routes() override {
    journal_->add("delete stale routes");
    return stale_;
  }

  void set_routes(PhysicalRoutes routes) {
    std::lock_guard lock(mutex_);
    routes_ = routes;
  }
  void set_stale(std::size_t stale) { stale_ = stale; }

 private:
  std::shared_ptr<Journal> journal_;
  std::mutex mutex_;
  PhysicalRoutes routes_{PhysicalRoute{2, 2}, std::nullopt};
  std::size_t stale_ = 0;
};

// A service context over the fakes; path checks are flags without a thread.
struct FakeService {
  std::shared_ptr<EngineControl> control = std::make_shared<EngineControl>();
  // Takes the journal out of the control, which must therefore be declared first.
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>(control->journal);
  std::vector<std::shared_ptr<PathCheck>> path_checks;
  rt::ManualClock clock;

  // The context keeps a pointer to this object and to its clock, so the FakeService must outlive
  // whatever uses the context.
  ServiceContext context() {
    ServiceContext context;
    context.start_engine = fake_starter(control);
    context.network = network;
    context.start_path_check = [this] {
      // The test keeps a reference to the same object that the service gets, so it can set
      // failures by hand and see whether the check was stopped.
      path_checks.push_back(std::make_shared<PathCheck>());
      return path_checks.back();
    };
    context.clock = &clock;
    return context;
  }
  std::vector<std::string> journal() { return control->journal->take(); }
  void set_status(std::string status) {
    std::lock_guard lock(control->mutex);
    control->status = std::move(status);
  }
};

}  // namespace zq::win::test
