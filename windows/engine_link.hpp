#pragma once
// The engine and routing table that the service program runs with: the real engine over the TUN
// adapter, rtnetlink routes and the machine's DNS (engine_bridge.hpp).

#include <memory>

#include "windows/engine_host.hpp"

namespace zq::win {

EngineStarter default_engine_starter();
std::shared_ptr<HostNetwork> default_host_network();

}  // namespace zq::win
