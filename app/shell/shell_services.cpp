/*
 * Runs update checks and installs as coroutines over a service built afresh from the
 * configuration, and passes configuration errors on as the call's own result. After a successful
 * install the coroutine asks for the restart and then stays suspended, so no answer reaches the
 * page.
 */
#include "app/shell/shell_services.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_log.hpp"
#include "app/shell/autostart_entry.hpp"

namespace zq::app {

namespace asio = boost::asio;

ShellUpdater::ShellUpdater(ConfigSource config, std::function<void()> restart)
    : config_(std::move(config)), restart_(std::move(restart)) {}

Result<UpdateService> ShellUpdater::service() const {
  auto config = config_();
  if (!config) return std::move(config).error();
  UpdaterHooks hooks;
  hooks.log = [](std::string_view line) { app_log(line); };
  return UpdateService(std::move(*config), std::move(hooks));
}

asio::awaitable<Result<nlohmann::json>> ShellUpdater::check_update() {
  auto updater = service();
  if (!updater) co_return std::move(updater).error();
  // The service is a local of the coroutine and so stays alive while this call is suspended.
  co_return co_await updater->check_update();
}

asio::awaitable<Result<nlohmann::json>> ShellUpdater::install_update() {
  auto updater = service();
  if (!updater) co_return std::move(updater).error();
  auto installed = co_await updater->install_update();
  if (!installed) co_return std::move(installed).error();
  // A null result means that nothing was installed, so it is passed on without a restart.
  if (!*installed) co_return nlohmann::json(nullptr);
  // The new version is installed: it takes this one's place, and the page gets no answer.
  if (restart_) restart_();
  // A timer set to the latest possible time point does not expire in practice; the wait ends only
  // by cancellation or teardown.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return nlohmann::json(nullptr);
}

std::vector<std::string> restart_command(const std::string& program,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> command{program};
  for (const auto& arg : args) {
    // Every occurrence is dropped and the other arguments keep their order.
    if (arg != AUTOSTART_ARGUMENT) command.push_back(arg);
  }
  return command;
}

}  // namespace zq::app
