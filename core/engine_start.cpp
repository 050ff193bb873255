#include "core/engine_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/adapter.hpp"
#include "core/adapter_guid.hpp"
#include "platform/adapter_device.hpp"
#include "platform/adapter_reader.hpp"
#include "platform/linux/netlink_route_table.hpp"
#include "platform/linux/resolv_conf_dns.hpp"
#include "platform/linux/resolved_dns.hpp"
#include "platform/linux/tun_driver.hpp"
#include "platform/packet_channel.hpp"
#include "platform/socket_hook.hpp"
#include "runtime/log.hpp"

namespace zq::core {

EnginePlatform system_engine_platform(std::filesystem::path resolv_conf) {
  EnginePlatform p;
  p.routes = std::make_shared<platform::NetlinkRouteTable>();
  if (platform::resolved_running()) {
    p.dns = std::make_shared<platform::ResolvedDns>(std::string(ADAPTER_NAME));
  } else {
    p.dns = std::make_shared<platform::ResolvConfDns>(std::move(resolv_conf));
  }
  p.load_driver = [routes = p.routes](const std::filesystem::path& path) {
    return platform::load_tun_driver(path, routes);
  };
  p.data_dir = default_data_dir();
  return p;
}

boost::asio::awaitable<void> draining_engine_main(EngineTask task) {
  std::vector<std::uint8_t> buffer(ADAPTER_MTU);
  while (co_await task.device->read(buffer) > 0) {
  }
  task.link->set_state(LinkState::Stopped);
}

Engine::~Engine() { release(started_); }

void Engine::release(bool log_stop) {
  cancel.cancel();
  if (runtime) runtime->shutdown();  // drops the main task and with it the adapter device
  runtime.reset();
  if (log_stop) zq::log::info("zq_core::engine", "engine: stopped");
  link.reset();
  reconnect_notify.reset();
  if (route_set) {
    // The routes would go with an adapter this process made, but not with one it only opened;
    // the DNS servers may live outside the adapter. Neither may outlive the engine.
    if (auto off = route_set->set_routes(false); !off) {
      zq::log::warn("zq_core::engine", "engine: routes off at stop: {}", off.error().text());
    }
    route_set.reset();
  }
  if (reader.joinable()) reader.join();  // its session reference is the adapter's last
  driver.reset();
  started_ = false;
}

Result<std::unique_ptr<Engine>> start_engine(const EnginePlatform& platform,
                                             const std::filesystem::path& driver_path,
                                             std::string_view profile_text,
                                             const EngineMain& main_task,
                                             const std::function<void()>& routes_ready) {
  // 1. The profile; nothing else has happened on an error.
  auto profile = parse_profile(profile_text);
  if (!profile) return profile.error();

  // 2. The socket hook, once per process.
  platform::install_socket_hook(physical_interface_hook(platform.routes));

  auto engine = std::make_unique<Engine>();
  engine->routes = platform.routes;
  engine->dns = platform.dns;

  // 3. The driver.
  auto driver = platform.load_driver(driver_path);
  if (!driver) return driver.error();
  engine->driver = *driver;

  // 4, 5. The adapter, remembered process-wide.
  auto adapter = open_engine_adapter(*engine->driver, platform.data_dir);
  if (!adapter) return adapter.error();
  set_adapter_index((*adapter)->ifindex());

  // 6, 7. Addresses, link, MTU.
  if (auto configured = configure_adapter(*platform.routes, **adapter); !configured)
    return configured.error();

  // 8, 10. The split routes, owned by the route set from here on (so a failure removes them).
  auto rows = add_split_routes(*platform.routes, (*adapter)->ifindex());
  if (!rows) return rows.error();
  engine->route_set =
      std::make_unique<RouteSet>(platform.routes, platform.dns, *adapter, std::move(*rows));

  // 9. DNS.
  if (auto dns = platform.dns->set_servers((*adapter)->name(), (*adapter)->ifindex(),
                                           adapter_dns_servers());
      !dns) {
    return dns.error();
  }

  // 11. The host's bypass routes.
  if (routes_ready) routes_ready();

  // 12. The run time.
  auto runtime = EngineRunTime::start();
  if (!runtime) return runtime.error();
  engine->runtime = std::move(*runtime);

  // 13.
  engine->link = std::make_shared<LinkStatus>();

  // 14. The adapter session.
  auto session = (*adapter)->start_session();
  if (!session) return other_error("WintunStartSession failed");
  adapter->reset();  // the route set and the session hold it now

  // 15. The packet channel and the reader thread.
  auto [sender, receiver] = platform::make_packet_channel();
  auto reader = platform::start_adapter_reader(*session, std::move(sender));
  if (!reader) return reader.error();
  engine->reader = std::move(*reader);

  // 16. The main task, which owns the device from here on.
  engine->reconnect_notify = std::make_shared<ReconnectNotify>();
  EngineTask task{
      std::move(*profile),
      std::make_shared<platform::AdapterSessionDevice>(std::move(*session), std::move(receiver)),
      engine->cancel, engine->link, engine->reconnect_notify};
  boost::asio::co_spawn(engine->runtime->executor(), main_task(std::move(task)),
                        boost::asio::detached);

  engine->started_ = true;
  return engine;
}

void stop_engine(std::unique_ptr<Engine> engine) { engine.reset(); }

void request_reconnect(Engine& engine) {
  if (engine.reconnect_notify) request_reconnect(*engine.reconnect_notify);
}

}  // namespace zq::core
