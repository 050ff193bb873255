/*
 * Spawns each coroutine detached on the application's executor, so a caller neither waits nor
 * learns of its end, and an exception escaping the coroutine is dropped.
 */
#include "app/tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/background.hpp"
#include "app/connect.hpp"

namespace zq::app {

void spawn_background_loop(App& app) {
  boost::asio::co_spawn(app.executor, background_loop(app), boost::asio::detached);
}

void spawn_tray_power(App& app) {
  boost::asio::co_spawn(app.executor, tray_power_task(app), boost::asio::detached);
}

void spawn_quit(App& app) {
  boost::asio::co_spawn(app.executor, quit_task(app), boost::asio::detached);
}

}  // namespace zq::app
