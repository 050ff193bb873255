#pragma once
// The desktop application's start-up and event loop.

namespace zq::app {

// Start-up in order: the version; the data folder with settings, config.json, the device file
// and the theme read into Core; the single-instance check (a second launch hands its arguments
// to the running instance and ends with 0); the toolkit, notifications, the run time and the
// shell; then the event loop, whose first turn runs the set-up step. Returns the exit code.
int run_desktop(int argc, char** argv);

}  // namespace zq::app
