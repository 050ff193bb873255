#include "service/engine_link.hpp"

#include "core/engine_start.hpp"
#include "platform/linux/resolv_conf_dns.hpp"
#include "service/engine_bridge.hpp"

namespace zq::win {
namespace {

// One platform per process: the engine and the host network share its route table and DNS.
const core::EnginePlatform& system_platform(const EngineSettings& settings) {
  static const core::EnginePlatform platform = [&] {
    auto p = core::system_engine_platform();
    if (settings.resolv_conf)
      p.dns = std::make_shared<platform::ResolvConfDns>(*settings.resolv_conf);
    return p;
  }();
  return platform;
}

}  // namespace

EngineStarter default_engine_starter(const EngineSettings& settings) {
  return engine_starter_with_roots(system_platform(settings), settings.extra_roots);
}

std::shared_ptr<HostNetwork> default_host_network(const EngineSettings& settings) {
  const auto& p = system_platform(settings);
  return host_network(p.routes, p.dns, p.data_dir);
}

}  // namespace zq::win
