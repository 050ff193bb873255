/*
 * Puts the core engine and the platform's route table behind the interfaces that the service host
 * calls. A starter runs the core's start with the profile and the host's bypass callback and wraps
 * the engine it gets; status, route switching and reconnect requests then go through that wrapper.
 * The network object shares its route table and DNS configurator with whoever made it, and the
 * bypass routes it returns live as long as the object that holds them.
 */
#include "service/engine_bridge.hpp"

#include <unistd.h>

#include "core/extra_roots.hpp"

#include "core/routes.hpp"
#include "service/bypass_routes.hpp"
#include "tunnel/counters.hpp"

namespace zq::win {
namespace {

class CoreEngine final : public EngineCore {
 public:
  explicit CoreEngine(std::unique_ptr<core::Engine> engine) : engine_(std::move(engine)) {}
  ~CoreEngine() override { stop(); }

  std::string status_line() const override {
    if (!engine_ || !engine_->link) return "stopped";
    return core::status_line(*engine_->link, tunnel::RX_QUEUED.load());
  }
  Status set_routes(bool on) override {
    if (!engine_ || !engine_->route_set) return other_error("engine: stopped");
    return engine_->route_set->set_routes(on);
  }
  void request_reconnect() override {
    if (engine_) core::request_reconnect(*engine_);
  }
  // The destructor calls this as well, so it runs again after an explicit stop. The engine is
  // handed over to the core here, which is why the other methods test the pointer first.
  void stop() override { core::stop_engine(std::move(engine_)); }

 private:
  std::unique_ptr<core::Engine> engine_;
};

// Has no methods of its own: the interface's virtual destructor destroys the held list, and that
// deletes the routes.
class OwnedBypassRoutes final : public BypassRoutes {
 public:
  explicit OwnedBypassRoutes(core::OwnedRoutes routes) : routes_(std::move(routes)) {}

 private:
  core::OwnedRoutes routes_;
};

class TableHostNetwork final : public HostNetwork {
 public:
  TableHostNetwork(std::shared_ptr<platform::RouteTable> routes,
                   std::shared_ptr<platform::DnsConfigurator> dns, std::filesystem::path data_dir)
      : routes_(std::move(routes)), dns_(std::move(dns)), data_dir_(std::move(data_dir)) {}

  PhysicalRoutes default_routes_snapshot() override {
    // Copies just the index and the identity, so a snapshot compares equal to a later one when
    // only the gateway has changed.
    auto convert = [](const std::optional<core::PhysicalRoute>& r) -> std::optional<PhysicalRoute> {
      if (!r) return std::nullopt;
      return PhysicalRoute{r->index, r->luid};
    };
    return {convert(core::physical_default_route(*routes_, false)),
            convert(core::physical_default_route(*routes_, true))};
  }

  std::unique_ptr<BypassRoutes> add_bypass_routes(
      const std::vector<std::string>& exclude) override {
    // The namespace must be written out: inside this method the plain name finds the method
    // itself, not the free function.
    auto routes = win::add_bypass_routes(routes_, exclude);
    // Null stands for an empty exclusion list. A list whose entries were all skipped still gives
    // an object, one that holds no routes.
    if (!routes) return nullptr;
    return std::make_unique<OwnedBypassRoutes>(std::move(*routes));
  }

  std::size_t delete_stale_routes() override {
    // The resolver is put back before the routes go. The configurator may be null, and its work is
    // not part of the returned count.
    if (dns_) dns_->restore_leftovers();
    return core::delete_stale_routes(*routes_, data_dir_);
  }

 private:
  std::shared_ptr<platform::RouteTable> routes_;
  std::shared_ptr<platform::DnsConfigurator> dns_;
  std::filesystem::path data_dir_;
};

}  // namespace

EngineStarter engine_starter(core::EnginePlatform platform, core::EngineMain main_task) {
  // The starter keeps its own copies, since it can be called for many starts after the caller's
  // arguments are gone.
  return [platform = std::move(platform), main_task = std::move(main_task)](
             const EngineStart& start) -> Result<std::unique_ptr<EngineCore>> {
    auto engine = core::start_engine(platform, core::DEFAULT_DRIVER_PATH, start.profile, main_task,
                                     start.add_bypass_routes);
    if (!engine) return std::move(engine).error();
    return std::unique_ptr<EngineCore>(std::make_unique<CoreEngine>(std::move(*engine)));
  };
}

EngineStarter engine_starter_with_roots(core::EnginePlatform platform,
                                        std::optional<std::filesystem::path> extra_roots) {
  if (!extra_roots) return engine_starter(std::move(platform));
  return [platform = std::move(platform), path = std::move(*extra_roots)](
             const EngineStart& start) -> Result<std::unique_ptr<EngineCore>> {
    auto environment = core::engine_environment_with_extra_roots(path, ::geteuid());
    if (!environment) return std::move(environment).error();
    // Builds a starter for this one start and calls it at once, so both variants share the same
    // start and wrapping code.
    return engine_starter(platform, core::engine_main_for(std::move(*environment)))(start);
  };
}

std::shared_ptr<HostNetwork> host_network(std::shared_ptr<platform::RouteTable> routes,
                                          std::shared_ptr<platform::DnsConfigurator> dns,
                                          std::filesystem::path data_dir) {
  return std::make_shared<TableHostNetwork>(std::move(routes), std::move(dns), std::move(data_dir));
}

}  // namespace zq::win
