#pragma once
// The engine and routing table that the service program runs with: the real engine over the TUN
// adapter, rtnetlink routes and the machine's DNS (engine_bridge.hpp).

#include <filesystem>
#include <memory>
#include <optional>

#include "service/engine_host.hpp"

namespace zq::win {

// The service's settings for its engines (service_program.hpp reads them from the environment).
struct EngineSettings {
  // ORLUNE_EXTRA_ROOTS: a PEM file of trust anchors the carriers accept besides the built-in roots.
  std::optional<std::filesystem::path> extra_roots;
  // ORLUNE_RESOLV_CONF: the resolver file the engine changes. Unset: systemd-resolved where it
  // runs, else /etc/resolv.conf. Set: always this file (a service in a network namespace of its
  // own must not change the machine's resolver).
  std::optional<std::filesystem::path> resolv_conf;
};

// One platform per process, made by the first call: later calls get the same one.
EngineStarter default_engine_starter(const EngineSettings& settings = {});
std::shared_ptr<HostNetwork> default_host_network(const EngineSettings& settings = {});

}  // namespace zq::win
