/*
 * Controls launch at login through a desktop entry in the user's autostart folder. The file itself
 * is the state: enable() writes it, disable() removes it, and is_enabled() reads it anew on each
 * call, so changes made by other programs are noticed. The free functions build and interpret the
 * entry's text and path without touching the disk.
 */
#include "app/shell/autostart_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/os_error.hpp"

namespace zq::app {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is dropped too, so entries with CRLF line ends are understood.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::filesystem::path autostart_entry_path(
    const std::function<const char*(const char*)>& environment) {
  const char* config = environment ? environment("XDG_CONFIG_HOME") : nullptr;
  // A relative or empty value is ignored and the HOME rule applies.
  if (config && *config == '/')
    return std::filesystem::path(config) / "autostart" / "orlune.desktop";
  const char* home = environment ? environment("HOME") : nullptr;
  return std::filesystem::path(home ? home : "") / ".config" / "autostart" / "orlune.desktop";
}

// Escapes in two layers, first for the command line and then for the file format. The argument
// /opt/a b$ is quoted to "/opt/a b\$", and the second layer doubles the backslash, giving "/opt/a
// b\\$".
std::string desktop_exec_argument(std::string_view argument) {
  constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
  std::string exec;
  if (quote) exec += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    // A percent sign starts a field code in Exec, quoted or not, so a literal one is doubled.
    if (c == '%') exec += '%';
    exec += c;
  }
  if (quote) exec += '"';
  // The value is then a string of the file format, where "\" itself is escaped.
  return desktop_string_value(exec);
}

std::string desktop_string_value(std::string_view text) {
  std::string value;
  for (char c : text) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '\t') {
      value += "\\t";
    } else {
      value += c;
    }
  }
  return value;
}

// The program is written under two rules: Exec is a command line and needs the argument quoting,
// while TryExec is a plain string where quotes would become part of the path.
std::string autostart_entry_text(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orlune\n"
         "Comment=Start Orlune in the notification area\n"
         "Exec=" +
         desktop_exec_argument(program) + " " + AUTOSTART_ARGUMENT +
         "\n"
         // Once the program is gone (the package removed), desktops skip the entry.
         "TryExec=" +
         desktop_string_value(program) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The entry counts as enabled unless a key in the main group turns it off, so an empty text gives
// true. Keys in other groups, such as actions, have no say, and the values are compared exactly.
bool autostart_entry_enabled(std::string_view text) {
  bool in_main_group = false;
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, eq));
    const auto value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

XdgAutostart::XdgAutostart(std::filesystem::path entry, std::string program)
    : entry_(std::move(entry)), program_(std::move(program)) {}

Result<bool> XdgAutostart::is_enabled() {
  std::ifstream in(entry_, std::ios::binary);
  if (!in) {
    // No file means off, not an error. Streams do not promise to set errno, so existence is
    // checked as well.
    if (errno == ENOENT || !std::filesystem::exists(entry_)) return false;
    return platform::os_error(errno, "autostart");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return autostart_entry_enabled(text.str());
}

Status XdgAutostart::enable() {
  std::error_code ec;
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec) return platform::os_error(ec, "autostart");
  const std::string text = autostart_entry_text(program_);
  // The text goes to a neighbouring file that is then renamed over the entry, so a failed write
  // leaves the previous entry intact.
  const auto temporary = entry_.string() + ".new";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return platform::os_error(errno, "autostart");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Taken before close() can change errno.
  const int error = written ? 0 : errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), entry_.c_str()) != 0) {
    // A short write need not set errno, so EIO is reported when there is no code.
    const int failure = written ? errno : (error ? error : EIO);
    ::unlink(temporary.c_str());
    return platform::os_error(failure, "autostart");
  }
  return {};
}

Status XdgAutostart::disable() {
  // An entry that is already absent is the wanted result.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT)
    return platform::os_error(errno, "autostart");
  return {};
}

}  // namespace zq::app
