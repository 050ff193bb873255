/*
 * Answers SystemQueries from environment variables, small text files and the output of gsettings.
 * The parsing lives in free functions that take text or an environment, while the LinuxSystem
 * methods at the end mostly gather the input and pass it on. Something missing or unreadable comes
 * back as an empty text, none or false, and the next step works with what is left: an absent
 * os-release, for example, still leaves the kernel release to report.
 */
#include "app/system_linux.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/device_info.hpp"
#include "runtime/unicode_space.hpp"

extern char** environ;

namespace zq::app {
namespace {

const char* first_set(const Environment& environment, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = environment(name);
    // An empty variable counts as unset, so the next name is tried.
    if (v && *v) return v;
  }
  return nullptr;
}

// "ru_RU.UTF-8@euro" -> "ru_RU".
std::string_view strip_codeset(std::string_view locale) {
  return locale.substr(0, locale.find_first_of(".@"));
}

}  // namespace

std::string system_locale_name(const Environment& environment) {
  const char* locale = first_set(environment, {"LC_ALL", "LC_MESSAGES", "LANG"});
  if (!locale) return {};
  std::string name(strip_codeset(locale));
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

std::optional<std::string> locale_region(const Environment& environment) {
  // LC_MESSAGES sets the language of messages and does not count here, unlike in
  // system_locale_name.
  const char* locale = first_set(environment, {"LC_ALL", "LANG"});
  if (!locale) return std::nullopt;
  const std::string_view name = strip_codeset(locale);
  const auto underscore = name.find('_');
  // "C.UTF-8" has no underscore and "ru_" has nothing after it; both give none.
  if (underscore == std::string_view::npos || underscore + 1 >= name.size()) return std::nullopt;
  return std::string(name.substr(underscore + 1));
}

bool light_theme_from_settings(const std::optional<std::string>& color_scheme,
                               const std::optional<std::string>& gtk_theme) {
  if (color_scheme) {
    // gsettings prints the value in single quotes with a newline; trimming takes the newline, and
    // the quotes are part of the comparison.
    const std::string_view scheme = rt::trim_space(*color_scheme);
    if (scheme == "'prefer-dark'") return false;
    if (scheme == "'prefer-light'") return true;
  }
  if (!gtk_theme) return false;
  std::string theme(rt::trim_space(*gtk_theme));
  for (char& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (theme.size() < 2 || theme == "''") return false;
  // The closing quote belongs to the suffix: 'Adwaita-dark' and 'Adwaita:dark' are dark, 'Adwaita'
  // is light.
  return !(theme.ends_with("-dark'") || theme.ends_with(":dark'"));
}

namespace {

// The value of `key` in os-release text: KEY=value, the value optionally in double or single
// quotes, with backslash escapes inside double quotes.
std::string os_release_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The "=" must follow the key directly, so a longer key that begins with the same letters does
    // not match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    std::string value;
    // Quotes are removed only as a matching pair; otherwise the value is taken as written.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Skips the backslash and keeps the next character, so \" becomes a plain quote; a lone
        // backslash at the end stays.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    return std::string(rt::trim_space(value));
  }
  return {};
}

}  // namespace

std::string os_version_text(std::string_view os_release, std::string_view kernel_release) {
  std::string system = os_release_value(os_release, "PRETTY_NAME");
  if (system.empty()) {
    system = os_release_value(os_release, "NAME");
    const std::string version = os_release_value(os_release, "VERSION_ID");
    // VERSION_ID alone names no system, so it is used only behind NAME: "Debian GNU/Linux" and
    // "12" give "Debian GNU/Linux 12".
    if (!system.empty() && !version.empty()) system += " " + version;
  }
  if (kernel_release.empty()) return system;
  const std::string kernel = "Linux " + std::string(kernel_release);
  return system.empty() ? kernel : system + ", " + kernel;
}

std::optional<std::vector<std::string>> read_process_names(const std::filesystem::path& proc_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : it) {
    const std::string pid = entry.path().filename().string();
    // Process folders in /proc are named by their number; the other entries are skipped.
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A process can end between the listing and this read; it is then left out.
    if (comm && std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> run_and_capture(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int out[2];
  // Close-on-exec keeps both original pipe ends out of the started program; the dup2 below gives
  // it a descriptor 1 without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's copy of the write end is closed before reading starts; while it is open, read
  // would never report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  // Reaps the child so that no zombie stays. The exit status is not looked at: a program that
  // fails still yields what it printed.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

LinuxSystem::LinuxSystem(Environment environment, std::filesystem::path proc_dir,
                         std::filesystem::path os_release)
    : environment_(std::move(environment)),
      proc_dir_(std::move(proc_dir)),
      os_release_(std::move(os_release)) {}

std::optional<std::string> LinuxSystem::region() { return locale_region(environment_); }

bool LinuxSystem::light_theme() {
  auto scheme =
      run_and_capture({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"});
  std::optional<std::string> theme;
  // The theme name is fetched only when the colour scheme does not decide, which saves a second
  // process.
  if (!scheme ||
      (rt::trim_space(*scheme) != "'prefer-dark'" && rt::trim_space(*scheme) != "'prefer-light'")) {
    theme = run_and_capture({"gsettings", "get", "org.gnome.desktop.interface", "gtk-theme"});
  }
  return light_theme_from_settings(scheme, theme);
}

std::string LinuxSystem::os_version() {
  std::string release;
  if (struct utsname name{}; ::uname(&name) == 0) release = name.release;
  std::ifstream file(os_release_);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return os_version_text(text, release);
}

std::string LinuxSystem::device_model() { return platform::LinuxDeviceInfo().model(); }

std::optional<std::vector<std::string>> LinuxSystem::process_names() {
  return read_process_names(proc_dir_);
}

}  // namespace zq::app
