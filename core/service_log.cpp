#include "core/service_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "platform/unique_fd.hpp"

namespace zq::core {

namespace fs = std::filesystem;
using zq::log::Level;

namespace {

std::int64_t system_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

struct LogState {
  std::optional<fs::path> path;
  WallClock clock;
};

struct Init {
  bool done = false;
  std::shared_ptr<spdlog::logger> previous_default;
};

// Process-wide and never destroyed, so threads that log while the process exits stay safe.
struct Globals {
  std::mutex state_mutex;  // LOG_STATE
  LogState state;
  std::mutex recent_mutex;  // RECENT_LINES
  std::deque<std::string> recent;
  std::mutex init_mutex;
  Init init;
};

Globals& globals() {
  static auto* g = new Globals();
  return *g;
}

// Turns every event into the service log's text and hands it to write_log_lines. Keeps no state
// of its own, so events of different threads are formatted in parallel.
class ServiceLogSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    write_log_lines(
        format_event(msg.level, std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush() override {}
  // The format is fixed.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// The file step of one event; runs under LOG_STATE.
void append_to_file(const fs::path& path, const std::vector<std::string>& lines,
                    const WallClock& clock) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > ROTATE_BYTES) {
    fs::path older = path;
    older += ".1";
    fs::rename(path, older, ec);  // replaces an older generation; on failure the file keeps growing
  }
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return;
  std::string stamp = log_timestamp(clock ? clock() : system_unix_seconds());
  std::string out;
  for (const std::string& line : lines) {
    out.clear();
    out.append(stamp).append(" ").append(line).append("\n");
    // Disk full, I/O error: the line is lost, the caller goes on.
    platform::write_all(fd.get(), out);
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid. `*bad`
// receives how many bytes form the maximal invalid prefix (at least 1), which becomes one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t* bad) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char min = i == 1 ? lo : 0x80;
    unsigned char max = i == 1 ? hi : 0xBF;
    if (i >= s.size() || byte(i) < min || byte(i) > max) {
      *bad = i;
      return 0;
    }
  }
  return need + 1;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(s, &bad);
    if (n > 0) {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      s.remove_prefix(bad);
    }
  }
  return out;
}

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    default: return "ERROR";
  }
}

std::string format_event(Level level, std::string_view message) {
  std::string text;
  text.reserve(message.size() + 7);
  text.append(level_word(level)).append(" ").append(message).append("\n");
  return text;
}

std::string log_timestamp(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t secs = unix_seconds % 86400;
  // Civil from days (proleptic Gregorian), counted from 0000-03-01 so that the leap day ends
  // each year; eras of 400 years are 146,097 days long.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;  // [0, 11], March first
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", year, month, day, secs / 3600,
                     secs % 3600 / 60, secs % 60);
}

std::vector<std::string> split_log_lines(std::string_view event) {
  std::string text = utf8_lossy(event);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

std::size_t write_log_lines(std::string_view event) {
  if (event.empty()) return 0;
  Globals& g = globals();
  std::vector<std::string> lines;
  try {
    lines = split_log_lines(event);
    {
      std::lock_guard lock(g.state_mutex);
      if (g.state.path) append_to_file(*g.state.path, lines, g.state.clock);
    }
    std::lock_guard lock(g.recent_mutex);
    for (std::string& line : lines) g.recent.push_back(std::move(line));
    while (g.recent.size() > RECENT_LINES_MAX) g.recent.pop_front();
  } catch (...) {
    // Out of memory or a failing clock: the event is lost, the emitter goes on.
  }
  return event.size();
}

std::string recent_logs() {
  Globals& g = globals();
  std::deque<std::string> taken;
  {
    std::lock_guard lock(g.recent_mutex);
    taken.swap(g.recent);
  }
  std::string out;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(taken[i]);
  }
  return out;
}

void set_log_file(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  Globals& g = globals();
  std::lock_guard lock(g.state_mutex);
  g.state.path = path;
}

void init_logging() {
  Globals& g = globals();
  std::lock_guard lock(g.init_mutex);
  if (g.init.done) return;
  auto sink = std::make_shared<ServiceLogSink>();
  sink->set_level(spdlog::level::info);
  zq::log::install(sink, Level::info);
  // Third-party code logs through spdlog's default logger; its events take the same way.
  auto bridge = std::make_shared<spdlog::logger>("", sink);
  bridge->set_level(spdlog::level::info);
  g.init.previous_default = spdlog::default_logger();
  spdlog::set_default_logger(std::move(bridge));
  g.init.done = true;
}

void reset_log_state_for_tests() {
  Globals& g = globals();
  {
    std::lock_guard lock(g.init_mutex);
    if (g.init.done) {
      zq::log::uninstall();
      spdlog::set_default_logger(std::move(g.init.previous_default));
      g.init = Init{};
    }
  }
  {
    std::lock_guard lock(g.state_mutex);
    g.state = LogState{};
  }
  std::lock_guard lock(g.recent_mutex);
  g.recent.clear();
}

void set_log_wall_clock_for_tests(WallClock clock) {
  Globals& g = globals();
  std::lock_guard lock(g.state_mutex);
  g.state.clock = std::move(clock);
}

}  // namespace zq::core
