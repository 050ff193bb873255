#pragma once
// The desktop application's start-up and event loop.

#include <functional>
#include <memory>

namespace zq::app {

class DesktopShell;
struct App;

// Starts something that lives beside the shell for the whole event loop (the test variant's
// self-check); what it returns is kept until the loop has ended. Called on the UI thread once the
// shell and the application exist.
using ShellCompanion = std::function<std::shared_ptr<void>(DesktopShell&, App&)>;

// Start-up in order: the version; the data folder with settings, config.json, the device file
// and the theme read into Core; the single-instance check (a second launch hands its arguments
// to the running instance and ends with 0); the toolkit, notifications, the run time and the
// shell; then the event loop, whose first turn runs the set-up step. Returns the exit code.
int run_desktop(int argc, char** argv, const ShellCompanion& companion = {});

}  // namespace zq::app
