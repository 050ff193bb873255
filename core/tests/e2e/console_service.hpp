#pragma once
// The real orlune-service in console mode inside a test's network namespace, with every setting
// pointed at the test's own places: its data folder and control socket, the resolver file of the
// test network, a path check that asks loopback, and optionally the relay's authority as extra
// trust anchors. The program runs with the namespace guard, so it refuses to change the network
// of the machine's own namespace. Killed at the end when still running.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/e2e/programs.hpp"

namespace zq::e2e {

inline const std::string SERVICE_PROGRAM =
    std::string(ORLUNE_BINARY_DIR) + "/service/bin/orlune-service";

struct ConsoleServiceOptions {
  std::string netns;
  std::filesystem::path data_dir;
  std::filesystem::path socket;
  std::filesystem::path resolv_conf;                 // the resolver file the engine may change
  std::optional<std::filesystem::path> extra_roots;  // ORLUNE_EXTRA_ROOTS
  std::string probe_resolvers = "127.0.0.1:9";       // ORLUNE_PROBE_RESOLVERS
};

// The service's settings from the test's options, then the variables the sanitisers read.
inline std::vector<std::string> console_service_environment(const ConsoleServiceOptions& options) {
  std::vector<std::string> environment = {"ORLUNE_DATA_DIR=" + options.data_dir.string(),
                                          "ORLUNE_SOCKET=" + options.socket.string(),
                                          "ORLUNE_GROUP=",
                                          "ORLUNE_PROBE_RESOLVERS=" + options.probe_resolvers,
                                          "ORLUNE_RESOLV_CONF=" + options.resolv_conf.string(),
                                          "ORLUNE_NETNS_GUARD=1",
                                          "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (options.extra_roots)
    environment.push_back("ORLUNE_EXTRA_ROOTS=" + options.extra_roots->string());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

// "ip netns exec" runs the program in place of itself, so ending it ends the service.
class ConsoleService : public BackgroundProgram {
 public:
  explicit ConsoleService(const ConsoleServiceOptions& options)
      : BackgroundProgram({"ip", "netns", "exec", options.netns, SERVICE_PROGRAM, "console"},
                          console_service_environment(options)) {}
};

}  // namespace zq::e2e
