#include "windows/engine_link.hpp"

namespace zq::win {
namespace {

class NoHostNetwork final : public HostNetwork {
 public:
  PhysicalRoutes default_routes_snapshot() override { return {}; }
  std::unique_ptr<BypassRoutes> add_bypass_routes(const std::vector<std::string>&) override { return nullptr; }
  std::size_t delete_stale_routes() override { return 0; }
};

}  // namespace

EngineStarter default_engine_starter() {
  return [](const EngineStart&) -> Result<std::unique_ptr<EngineCore>> {
    return other_error("engine: not available in this build");
  };
}

std::shared_ptr<HostNetwork> default_host_network() { return std::make_shared<NoHostNetwork>(); }

}  // namespace zq::win
