#include "windows/engine_link.hpp"

#include "core/engine_start.hpp"
#include "windows/engine_bridge.hpp"

namespace zq::win {
namespace {

// One platform per process: the engine and the host network share its route table and DNS.
const core::EnginePlatform& system_platform() {
  static const core::EnginePlatform platform = core::system_engine_platform();
  return platform;
}

}  // namespace

EngineStarter default_engine_starter() { return engine_starter(system_platform()); }

std::shared_ptr<HostNetwork> default_host_network() {
  const auto& p = system_platform();
  return host_network(p.routes, p.dns, p.data_dir);
}

}  // namespace zq::win
