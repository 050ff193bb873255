#pragma once
// SystemQueries on a Linux desktop: the locale variables, the freedesktop colour-scheme setting
// (through gsettings, run without a shell), os-release with the kernel release, the DMI product
// name and /proc/*/comm.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/paths.hpp"
#include "app/system_queries.hpp"

namespace zq::app {

// The locale name for user-visible texts in the hyphenated form ("ru_RU.UTF-8" gives "ru-RU"):
// LC_ALL, then LC_MESSAGES, then LANG; empty when none is set.
std::string system_locale_name(const Environment& environment);

// The territory of the locale (LC_ALL, then LANG): "ru_RU.UTF-8" gives "RU"; none without one.
std::optional<std::string> locale_region(const Environment& environment);

// gsettings' answers for org.gnome.desktop.interface: "color-scheme" ('prefer-dark',
// 'prefer-light', 'default') and, when that says nothing, the GTK theme name (a name that ends in
// "-dark" is a dark theme). Either may be missing.
bool light_theme_from_settings(const std::optional<std::string>& color_scheme,
                               const std::optional<std::string>& gtk_theme);

// The system's name and version for people: os-release's PRETTY_NAME (else NAME and VERSION_ID)
// with the kernel release, "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"; either part
// alone when the other is missing.
std::string os_version_text(std::string_view os_release, std::string_view kernel_release);

// The "comm" name of every process under `proc_dir`; none when the folder cannot be read.
std::optional<std::vector<std::string>> read_process_names(const std::filesystem::path& proc_dir);

// Runs a program found on PATH with `argv`, no shell, standard input empty and standard error
// discarded, and returns its standard output; none when it cannot be started.
std::optional<std::string> run_and_capture(const std::vector<std::string>& argv);

class LinuxSystem final : public SystemQueries {
 public:
  explicit LinuxSystem(Environment environment = process_environment(),
                       std::filesystem::path proc_dir = "/proc",
                       std::filesystem::path os_release = "/etc/os-release");

  std::optional<std::string> region() override;
  bool light_theme() override;
  std::string os_version() override;
  std::string device_model() override;
  std::optional<std::vector<std::string>> process_names() override;

 private:
  Environment environment_;
  std::filesystem::path proc_dir_;
  std::filesystem::path os_release_;
};

}  // namespace zq::app
