#pragma once
// The real tunnel engine and routing table behind the service host's seams (engine_host.hpp):
// EngineCore over core::Engine, HostNetwork over the platform's route table.

#include <filesystem>
#include <memory>
#include <optional>

#include "core/engine_start.hpp"
#include "platform/dns.hpp"
#include "platform/route_table.hpp"
#include "service/engine_host.hpp"

namespace zq::win {

// Starts core engines on `platform`. The adapter library path of a start means nothing on Linux:
// the engine opens the TUN control device instead.
EngineStarter engine_starter(core::EnginePlatform platform,
                             core::EngineMain main_task = core::engine_main);

// The same with the real main task; with `extra_roots`, its carriers also trust the certificates
// of that PEM file, which is read and checked at every start (core/extra_roots.hpp). A refused
// file fails the start with its reason.
EngineStarter engine_starter_with_roots(core::EnginePlatform platform,
                                        std::optional<std::filesystem::path> extra_roots);

// Default routes, bypass routes and the clean-up of an earlier run over `routes`; the clean-up
// also puts back a resolver file that a killed run left changed.
std::shared_ptr<HostNetwork> host_network(std::shared_ptr<platform::RouteTable> routes,
                                          std::shared_ptr<platform::DnsConfigurator> dns,
                                          std::filesystem::path data_dir);

}  // namespace zq::win
