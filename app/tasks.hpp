#pragma once
// Starting the application's long-running and tray tasks on its run time. The shell's set-up
// step starts the background loop once (after it stored the tray handles); the tray menu's
// "power" and "quit" items start a task per click and do not wait for it.

#include "app/app.hpp"

namespace zq::app {

void spawn_background_loop(App& app);
void spawn_tray_power(App& app);
void spawn_quit(App& app);

}  // namespace zq::app
