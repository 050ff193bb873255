#pragma once
// The engine and routing table that the service program runs with. Until the tunnel engine and
// the platform's routing functions are linked in, connect requests fail with a clear error and the
// routing table is left alone.

#include <memory>

#include "windows/engine_host.hpp"

namespace zq::win {

EngineStarter default_engine_starter();
std::shared_ptr<HostNetwork> default_host_network();

}  // namespace zq::win
