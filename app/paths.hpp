#pragma once
// Where the application keeps its files and where it finds the service.
//
//   data folder      $XDG_DATA_HOME/orlune, else $HOME/.local/share/orlune, else "orlune" under
//                    the working directory; settings.json, config.json, device.txt, app.log
//   service folder   $ORLUNE_DATA_DIR, else /var/lib/orlune; the service's log and markers, which
//                    the application only reads
//   control pipe     $ORLUNE_SOCKET, else /run/orlune/orlune.sock
//
// The same ORLUNE_DATA_DIR and ORLUNE_SOCKET settings steer the service, so one environment
// points both programs at the same place.

#include <filesystem>
#include <functional>

namespace zq::app {

inline constexpr const char* DEFAULT_SERVICE_DIR = "/var/lib/orlune";
inline constexpr const char* DEFAULT_PIPE_PATH = "/run/orlune/orlune.sock";
inline constexpr const char* SERVICE_LOG_FILE = "service.log";
inline constexpr const char* LAST_CRASH_FILE = "last-crash";

// Looks a variable up; nullptr when it is not set.
using Environment = std::function<const char*(const char*)>;
Environment process_environment();

struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path service_dir;
  std::filesystem::path pipe_path;
};

AppPaths app_paths(const Environment& environment);

std::filesystem::path data_dir(const Environment& environment);

// The service's log file: service_dir / "service.log".
std::filesystem::path service_log_path(const AppPaths& paths);

}  // namespace zq::app
