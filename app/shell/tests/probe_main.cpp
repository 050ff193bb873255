// The test variant of `orlune`: the same program, with the shell's self-check started when
// ORLUNE_SHELL_PROBE names a folder.
#include <cstdlib>
#include <memory>

#include "app/shell/desktop_app.hpp"
#include "app/shell/shell_probe.hpp"

int main(int argc, char** argv) {
  return zq::app::run_desktop(
      argc, argv, [](zq::app::DesktopShell& shell, zq::app::App& app) -> std::shared_ptr<void> {
        const char* folder = std::getenv(zq::app::SHELL_PROBE_VARIABLE);
        if (!folder || !*folder) return nullptr;
        auto probe = std::make_shared<zq::app::ShellProbe>(shell, app, folder);
        probe->start();
        return probe;
      });
}
