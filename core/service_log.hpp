#pragma once
// The service log: every event of the process at INFO or above becomes text lines that are
// appended, with a UTC time stamp, to `service.log` (rotated to `service.log.1` past 2 MiB) and
// kept, without the time, in a ring of recent lines that the "logs" request drains.
//
// Process-wide state, each under its own mutex: the log file path (LOG_STATE) and the recent
// lines (RECENT_LINES). A writer takes LOG_STATE for the whole file step and releases it before
// taking RECENT_LINES, so the lines of one event reach the file together; no code holds both.
// The file is opened, appended to and closed per event, so moving or deleting it between events
// is harmless.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.hpp"

namespace zq::core {

inline constexpr std::size_t RECENT_LINES_MAX = 2000;
inline constexpr std::uint64_t ROTATE_BYTES = 2 * 1024 * 1024;

// Installs the service log sink at INFO for the logging facade and for spdlog's default logger
// (the facade that third-party code logs through). Runs once per process; later calls return.
// Before it runs events are discarded; until set_log_file they only reach the recent lines.
void init_logging();

// Creates the folders above `path` (failure ignored) and makes `path` the log file from the
// next event on.
void set_log_file(const std::filesystem::path& path);

// Writes one formatted event (its lines) to the log file and the recent lines. Never fails;
// returns the whole size of `event`.
std::size_t write_log_lines(std::string_view event);

// Removes every recent line and returns them oldest first, joined with "\n".
std::string recent_logs();

// "TRACE", "DEBUG", " INFO", " WARN" or "ERROR".
std::string_view level_word(zq::log::Level level);

// The text of one event: level word, a blank, the message and a line feed.
std::string format_event(zq::log::Level level, std::string_view message);

// "YYYY-MM-DD hh:mm:ssZ" in UTC for Unix seconds; a time before 1970 counts as 0.
std::string log_timestamp(std::int64_t unix_seconds);

// The lines of an event: read as UTF-8 (invalid sequences become U+FFFD), split at "\n" with a
// "\r" directly before it dropped, empty lines left out.
std::vector<std::string> split_log_lines(std::string_view event);

// Unix seconds of the wall clock, read once per event written to the file.
using WallClock = std::function<std::int64_t()>;

// For tests: puts every piece of process-wide log state back to how a fresh process has it
// (no sink installed, no file, no recent lines, the system wall clock).
void reset_log_state_for_tests();
// For tests: replaces the wall clock; an empty function restores the system clock.
void set_log_wall_clock_for_tests(WallClock clock);

}  // namespace zq::core
