#pragma once
// What the application asks of the operating system outside its own files: the region (for the
// default of "ru_direct"), the light or dark theme (tray icon), the system's version text (support
// reports), the machine's model (support reports) and the running programs (the interception check
// after a connect).

#include <optional>
#include <string>
#include <vector>

namespace zq::app {

class SystemQueries {
 public:
  virtual ~SystemQueries() = default;
  // The user's region as text (for example "RU"); none when it cannot be told.
  virtual std::optional<std::string> region() = 0;
  // Whether the desktop uses a light theme; false when it cannot be told.
  virtual bool light_theme() = 0;
  // The operating system's name and version text.
  virtual std::string os_version() = 0;
  // The machine's model, as the device registration names it.
  virtual std::string device_model() = 0;
  // The image names of the running processes; none when the list cannot be read.
  virtual std::optional<std::vector<std::string>> process_names() = 0;
};

}  // namespace zq::app
