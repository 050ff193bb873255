#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zq::platform {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the message (which may or may not be in `buffer`).
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code);
}

Error os_error(int code) { return other_error(os_error_text(code)); }

Status win32_check(int code, std::string_view context) {
  if (code < 0) code = -code;
  if (code == 0 || code == EEXIST) return {};
  return other_error(fmt::format("{}: {}", context, os_error_text(code)));
}

}  // namespace zq::platform
