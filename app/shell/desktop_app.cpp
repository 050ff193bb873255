/*
 * Runs the process from start to exit: it builds the services as locals of run_desktop, wires them
 * into App and the shell, and hands control to the GTK main loop. Set-up runs as an idle callback
 * inside that loop, so a failure there ends the loop through the shell's exit like a signal or an
 * update does. After the loop, the sources and background work are stopped while the objects they
 * point to still exist. A restart comes last, once the instance lock is released.
 */
#include "app/shell/desktop_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_log.hpp"
#include "app/core.hpp"
#include "app/paths.hpp"
#include "app/pipe_client.hpp"
#include "app/shell/autostart_entry.hpp"
#include "app/shell/desktop_shell.hpp"
#include "app/shell/hand_off_watch.hpp"
#include "app/shell/shell_services.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/ui_thread.hpp"
#include "app/sign_in.hpp"
#include "app/system_linux.hpp"
#include "app/tasks.hpp"
#include "app/update/update_config.hpp"
#include "app/version.hpp"
#include "platform/data_protector.hpp"
#include "platform/device_info.hpp"
#include "platform/url_opener.hpp"
#include "runtime/clock.hpp"
#include "runtime/run_time.hpp"

namespace zq::app {
namespace {

int fail(const std::string& what) {
  std::cerr << "the app: " << what << "\n";
  return 1;
}

// Asks the kernel for the running file's path; argv[0], which may be relative, serves only when
// the link cannot be read.
std::string own_program(const char* argv0) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : path.string();
}

// What the GLib callbacks receive as user data. It lives on run_desktop's stack and points to
// other locals there, so no source may still use it after that function returns.
struct Loop {
  DesktopShell* shell;
  App* app;
  rt::RunTime* runtime;
  bool autostart_launch;
  bool setup_failed = false;
};

// GLib calls this from the main loop, not from the signal handler itself, so ordinary code is
// allowed here. G_SOURCE_CONTINUE keeps the source alive, so its id is still valid for
// g_source_remove after the loop.
gboolean on_signal(gpointer data) {
  static_cast<Loop*>(data)->shell->exit(0);
  return G_SOURCE_CONTINUE;
}

// Runs once, as G_SOURCE_REMOVE drops the idle source.
gboolean run_setup(gpointer data) {
  auto* loop = static_cast<Loop*>(data);
  App* app = loop->app;
  auto done = loop->shell->setup(loop->autostart_launch, [app] { spawn_background_loop(*app); });
  if (!done) {
    std::cerr << "the app: setup: " << done.error().text() << "\n";
    loop->setup_failed = true;
    loop->shell->exit(1);
  }
  return G_SOURCE_REMOVE;
}

// Replaces this process with the freshly installed program; returns only when that fails.
void start_new_version(const std::vector<std::string>& command) {
  // The pointers borrow the strings in `command`, which must stay unchanged until execv; the
  // closing null marks the end of the list.
  std::vector<char*> args;
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  app_log("update: cannot start " + command[0] + ": " + std::strerror(errno));
}

}  // namespace

int run_desktop(int argc, char** argv, const ShellCompanion& companion) {
  init_app_version();
  // Taken before the toolkit removes its own arguments, and before an update replaces the file
  // that /proc/self/exe names.
  const std::string program = own_program(argv[0]);
  // Kept for restart_command, so a restart can pass on arguments that GTK takes out of argv.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Environment environment = process_environment();
  const AppPaths paths = app_paths(environment);

  rt::SystemClock clock;
  platform::LinuxDeviceInfo device_info;
  platform::FileModeProtector protector;
  LinuxSystem system(environment);
  auto core =
      create_core(paths.data_dir, built_in_backend(), device_info, protector, system, clock);

  // One instance per user: a later launch hands over and ends here.
  auto instance = SingleInstance::claim(instance_dir(environment));
  if (!instance) return fail(instance.error().text());
  // This comes before gtk_init_check, so a second launch can hand over without opening the
  // display.
  if (!(*instance)->primary()) {
    HandOff hand_off;
    for (int i = 0; i < argc; ++i) hand_off.args.emplace_back(argv[i]);
    std::error_code ec;
    hand_off.cwd = std::filesystem::current_path(ec).string();
    auto handed = (*instance)->hand_over(hand_off);
    if (!handed) return fail(handed.error().text());
    return 0;
  }

  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
  set_ui_thread();
  notify_init("Orlune");

  bool autostart_launch = false;
  // Scans what GTK left in argv; the argument counts at any position.
  for (int i = 1; i < argc; ++i)
    autostart_launch = autostart_launch || std::strcmp(argv[i], AUTOSTART_ARGUMENT) == 0;

  rt::RunTime runtime({"orlune-app", 2, 0});
  PipeClient service(paths.pipe_path, clock);
  XdgAutostart autostart(autostart_entry_path(environment), program);
  platform::XdgUrlOpener opener;

  DesktopShell::Options options;
  options.storage_dir = paths.data_dir / "webview";
  options.open_external = [&opener](const std::string& url) { (void)opener.open(url); };
  DesktopShell shell(std::move(options));

  std::atomic<bool> restart{false};
  ShellUpdater updater([&environment] { return product_update_config(APP_VERSION, environment); },
                       [&shell, &restart] {
                         // Set before the exit is asked for, because the flag is read as soon as
                         // the loop has ended.
                         restart = true;
                         shell.exit(0);
                       });
  AccountGoogleSignIn google(*core, opener, shell);
  App app{*core, shell,   autostart, service, opener,
          shell, updater, google,    paths,   runtime.executor()};
  // Has to precede the loop: setup dereferences the attached application without a check.
  shell.attach(app);

  std::shared_ptr<void> companion_state;
  if (companion) companion_state = companion(shell, app);

  Loop loop{&shell, &app, &runtime, autostart_launch};
  // The second launch's arguments and folder are not used: it only brings "main" forward.
  auto hand_offs = std::make_unique<HandOffWatch>(**instance, [&shell] { shell.show_window(); });
  const guint term_watch = g_unix_signal_add(SIGTERM, on_signal, &loop);
  const guint int_watch = g_unix_signal_add(SIGINT, on_signal, &loop);
  // Only queued here; it runs once gtk_main is turning, so an exit asked for by a failed set-up
  // has a loop to quit.
  g_idle_add(run_setup, &loop);
  gtk_main();

  // From here the order matters: the watches go while `loop` and the shell they point to still
  // exist, and the run time stops before the services its tasks use are destroyed.
  ui_close();
  hand_offs.reset();
  g_source_remove(term_watch);
  g_source_remove(int_watch);
  runtime.shutdown();
  (*instance)->release();
  notify_uninit();
  // Everything of this instance is closed (the instance lock too): the new version starts as the
  // one instance.
  if (restart) start_new_version(restart_command(program, args));
  // The first code given to the shell wins: if SIGTERM asked for 0 and set-up then fails with 1,
  // the result is 0. This line is not reached when the new version was started.
  return shell.exit_code().value_or(loop.setup_failed ? 1 : 0);
}

}  // namespace zq::app
