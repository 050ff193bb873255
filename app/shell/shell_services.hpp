#pragma once
// The core's Updater as this shell provides it.

#include <functional>

#include "app/shell.hpp"
#include "app/update/updater.hpp"

namespace zq::app {

// Sets the update facility up from the product configuration on every call (nothing is kept
// between calls). Once an installer has started, `end_process` is called and the call never
// answers.
class ShellUpdater final : public Updater {
 public:
  using ConfigSource = std::function<Result<UpdaterConfig>()>;
  ShellUpdater(ConfigSource config, std::function<void()> end_process);
  boost::asio::awaitable<Result<nlohmann::json>> check_update() override;
  boost::asio::awaitable<Result<nlohmann::json>> install_update() override;

 private:
  Result<UpdateService> service() const;

  ConfigSource config_;
  std::function<void()> end_process_;
};

}  // namespace zq::app
