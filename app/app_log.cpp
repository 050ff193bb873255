#include "app/app_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "app/paths.hpp"
#include "runtime/clock.hpp"

namespace zq::app {

void append_log_line(const std::filesystem::path& file, std::uint64_t now_ms,
                     std::string_view text) {
  // One write of the whole line to a file opened for appending, so lines of concurrent callers do
  // not interleave.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::to_string(now_ms);
  line += ' ';
  line += text;
  line += '\n';
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void app_log(std::string_view text) {
  append_log_line(data_dir(process_environment()) / "app.log",
                  rt::SystemClock::instance().unix_ms(), text);
}

}  // namespace zq::app
