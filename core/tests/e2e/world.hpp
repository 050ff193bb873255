/*
 * Builds the namespaces through the base class, then fills an engine platform with a route table,
 * a resolver file and a TUN driver loader for use there. A test calls create, then start_engine
 * with its extra profile lines, and the engine stays in `engine` until stop_engine or the
 * destructor. Starting and stopping both happen inside the client namespace, so the engine meets
 * that network and not the machine's.
 */
#pragma once
// The end-to-end world: the network of world_network.hpp with the engine in this process, on a
// real TUN adapter in the client namespace, trusting the relay's authority through the test seam.

#include <memory>
#include <string>

#include "core/adapter.hpp"
#include "core/adapter_guid.hpp"
#include "core/engine.hpp"
#include "core/engine_start.hpp"
#include "core/tests/e2e/world_network.hpp"
#include "platform/linux/netlink_route_table.hpp"
#include "platform/linux/resolv_conf_dns.hpp"
#include "platform/linux/tun_driver.hpp"
#include "runtime/log.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::e2e {

class World : public WorldNetwork {
 public:
  static std::unique_ptr<World> create(std::string& why) {
    std::unique_ptr<World> w(new World);
    if (!w->build(why, BULK_BYTES)) return nullptr;
    auto routes = std::make_shared<platform::NetlinkRouteTable>();
    w->platform.routes = routes;
    w->platform.dns = std::make_shared<platform::ResolvConfDns>(w->resolv_conf());
    w->platform.load_driver = [routes](const fs::path& p) {
      return platform::load_tun_driver(p, routes);
    };
    w->platform.data_dir = w->dir / "data";
    return w;
  }

  ~World() override {
    // The engine has to end here, while the relay and the namespaces still exist; the base
    // destructor takes them down next.
    stop_engine();
    core::set_adapter_index(0);
  }

  Status start_engine(const std::string& lines) {
    Entered in(*net->inside);
    core::EngineEnvironment env;
    env.build_tls = [] { return tunnel::build_tls_config_with_roots(relay_pki().ca_pem); };
    auto started = core::start_engine(platform, core::DEFAULT_DRIVER_PATH, profile(lines),
                                      core::engine_main_for(env));
    if (!started) return started.error();
    engine = std::move(*started);
    return Status{};
  }

  void stop_engine() {
    // Nothing to stop when start_engine was not called or failed.
    if (!engine) return;
    Entered in(*net->inside);
    core::stop_engine(std::move(engine));
  }

  bool tunnel_up() const { return engine && engine->link && engine->link->is_up(); }

  core::EnginePlatform platform;
  std::unique_ptr<core::Engine> engine;

 private:
  World() = default;
};

}  // namespace zq::e2e
