#include "app/shell/shell_services.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_log.hpp"
#include "app/update/installer.hpp"

namespace zq::app {

namespace asio = boost::asio;

ShellUpdater::ShellUpdater(ConfigSource config, std::function<void()> end_process)
    : config_(std::move(config)), end_process_(std::move(end_process)) {}

Result<UpdateService> ShellUpdater::service() const {
  auto config = config_();
  if (!config) return std::move(config).error();
  UpdaterHooks hooks;
  hooks.log = [](std::string_view line) { app_log(line); };
  hooks.start_installer = start_detached;
  return UpdateService(std::move(*config), std::move(hooks));
}

asio::awaitable<Result<nlohmann::json>> ShellUpdater::check_update() {
  auto updater = service();
  if (!updater) co_return std::move(updater).error();
  co_return co_await updater->check_update();
}

asio::awaitable<Result<nlohmann::json>> ShellUpdater::install_update() {
  auto updater = service();
  if (!updater) co_return std::move(updater).error();
  auto installed = co_await updater->install_update();
  if (!installed) co_return std::move(installed).error();
  if (!*installed) co_return nlohmann::json(nullptr);
  // The installer runs: the application ends, and the page gets no answer.
  if (end_process_) end_process_();
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return nlohmann::json(nullptr);
}

}  // namespace zq::app
