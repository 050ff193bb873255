/*
 * Derives the application's folders and the service's socket path from environment variables.
 * Lookups go through the passed Environment and value(), which treats an empty variable as unset,
 * so the next choice applies: XDG_DATA_HOME="" with HOME=/home/u gives
 * /home/u/.local/share/orlune.
 */
#include "app/paths.hpp"

#include <cstdlib>
#include <string_view>

namespace zq::app {
namespace {

// A set, non-empty value.
const char* value(const Environment& environment, const char* name) {
  const char* v = environment(name);
  return v && *v ? v : nullptr;
}

}  // namespace

Environment process_environment() {
  return [](const char* name) { return std::getenv(name); };
}

std::filesystem::path data_dir(const Environment& environment) {
  if (const char* xdg = value(environment, "XDG_DATA_HOME"))
    return std::filesystem::path(xdg) / "orlune";
  if (const char* home = value(environment, "HOME")) {
    return std::filesystem::path(home) / ".local" / "share" / "orlune";
  }
  // Neither variable helps, so the path is relative and follows the working directory of the
  // process at the time of use.
  return "orlune";
}

AppPaths app_paths(const Environment& environment) {
  AppPaths paths;
  paths.data_dir = data_dir(environment);
  const char* service = value(environment, "ORLUNE_DATA_DIR");
  paths.service_dir = service ? service : DEFAULT_SERVICE_DIR;
  const char* pipe = value(environment, "ORLUNE_SOCKET");
  paths.pipe_path = pipe ? pipe : DEFAULT_PIPE_PATH;
  return paths;
}

std::filesystem::path service_log_path(const AppPaths& paths) {
  return paths.service_dir / SERVICE_LOG_FILE;
}

}  // namespace zq::app
