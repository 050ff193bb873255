// engine-bench-world: stands up the end-to-end world (client, relay and inet namespaces, the test
// relay, the engine on a real TUN adapter in the client, no direct rules) for
// bench/engine_iperf.sh, prints "ready <client namespace> <inet namespace>", and tears everything
// down when its standard input ends. Needs root. Nothing leaves the namespaces it makes.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/link_status.hpp"
#include "core/tests/e2e/world.hpp"
#include "runtime/log.hpp"
#include "tunnel/counters.hpp"

namespace {

int run() {
  // ENGINE_LOG=info (or debug): the engine's log on standard error.
  if (const char* log = std::getenv("ENGINE_LOG"); log && *log) {
    const bool debug = std::string(log) == "debug";
    zq::log::install(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                     debug ? zq::log::Level::debug : zq::log::Level::info);
  }
  std::string why;
  auto world = zq::e2e::World::create(why);
  if (!world) {
    std::cerr << "cannot build the world: " << why << "\n";
    return 2;
  }
  if (auto s = world->start_relay(); !s) {
    std::cerr << "relay: " << s.error().text() << "\n";
    return 1;
  }
  if (auto s = world->start_engine(""); !s) {
    std::cerr << "engine: " << s.error().text() << "\n";
    return 1;
  }
  if (!zq::e2e::eventually([&] { return world->tunnel_up(); })) {
    std::cerr << "the tunnel did not come up\n";
    return 1;
  }
  std::cout << "ready " << world->client_ns() << " " << world->inet->name() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "status") {
      std::cout << zq::core::status_line(*world->engine->link, zq::tunnel::RX_QUEUED.load())
                << std::endl;
    }
  }
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "engine-bench-world: " << e.what() << "\n";
    return 1;
  }
}
