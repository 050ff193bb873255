#pragma once
// The core's Updater and GoogleSignIn as this shell provides them.

#include <functional>

#include "app/shell.hpp"
#include "app/update/updater.hpp"
#include "platform/url_opener.hpp"

namespace zq::app {

class Core;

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

class ShellGoogleSignIn final : public GoogleSignIn {
 public:
  ShellGoogleSignIn(Core& core, platform::UrlOpener& opener, Shell& shell);
  boost::asio::awaitable<Result<nlohmann::json>> sign_in() override;

 private:
  Core& core_;
  platform::UrlOpener& opener_;
  Shell& shell_;
};

}  // namespace zq::app
