#pragma once
// The core's Updater as this shell provides it.

#include <functional>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "app/update/updater.hpp"

namespace zq::app {

// Sets the update facility up from the product configuration on every call (nothing is kept
// between calls). Once the installer has installed the new version, `restart` is called (the
// application ends and the new version starts in its place) and the call never answers; an install
// that was refused or failed answers its error and the application goes on.
class ShellUpdater final : public Updater {
 public:
  using ConfigSource = std::function<Result<UpdaterConfig>()>;
  ShellUpdater(ConfigSource config, std::function<void()> restart);
  boost::asio::awaitable<Result<nlohmann::json>> check_update() override;
  boost::asio::awaitable<Result<nlohmann::json>> install_update() override;

 private:
  Result<UpdateService> service() const;

  ConfigSource config_;
  std::function<void()> restart_;
};

// The command line that starts the new version after an update: `program` with this start's
// arguments (`args` without the program's own name), less "--autostart", since the user asked for
// the update at the window and it opens again.
std::vector<std::string> restart_command(const std::string& program,
                                         const std::vector<std::string>& args);

}  // namespace zq::app
