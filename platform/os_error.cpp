/*
 * Turns errno values and library error codes into the program's Error or into plain text, both
 * ending in "(os error N)" for system codes. The os_error() overloads fetch the message in their
 * own way and meet in make(), while kind_of() picks the kind from the number.
 */
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zq::platform {
namespace {

ErrorKind kind_of(int errno_value) {
  switch (errno_value) {
    case EINVAL: return ErrorKind::InvalidInput;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EPIPE: return ErrorKind::BrokenPipe;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    default: return ErrorKind::Other;
  }
}

// An empty context adds no prefix. With context "open" and code 2 the text is "open: No such file
// or directory (os error 2)".
Error make(ErrorKind kind, std::string_view message, int code, std::string_view context) {
  std::string text = context.empty() ? std::string() : fmt::format("{}: ", context);
  text += fmt::format("{} (os error {})", message, code);
  return Error(kind, std::move(text));
}

}  // namespace

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the message (which may or may not be in `buffer`).
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code);
}

std::string os_error_text(const boost::system::error_code& code) {
  // Only in these two categories is the value an errno; for others the number is left out.
  if (code.category() == boost::system::system_category() ||
      code.category() == boost::system::generic_category()) {
    return fmt::format("{} (os error {})", code.message(), code.value());
  }
  return code.message();
}

Error os_error(int errno_value, std::string_view context) {
  char buffer[256];
  // The message may point into the local buffer, so make() copies it into its own string before
  // this returns.
  return make(kind_of(errno_value), strerror_r(errno_value, buffer, sizeof buffer), errno_value,
              context);
}

Error os_error(const std::error_code& code, std::string_view context) {
  const bool system =
      code.category() == std::system_category() || code.category() == std::generic_category();
  // Another category's number may equal an errno by chance, so it must not choose the kind.
  return make(system ? kind_of(code.value()) : ErrorKind::Other, code.message(), code.value(),
              context);
}

Error os_error(const boost::system::error_code& code, std::string_view context) {
  const bool system = code.category() == boost::system::system_category() ||
                      code.category() == boost::system::generic_category();
  return make(system ? kind_of(code.value()) : ErrorKind::Other, code.message(), code.value(),
              context);
}

Status win32_check(int code, std::string_view context) {
  // Takes errno values of either sign: -17 becomes 17, which is EEXIST and counts as success, so
  // adding what is already there is no error.
  if (code < 0) code = -code;
  if (code == 0 || code == EEXIST) return {};
  return other_error(fmt::format("{}: {}", context, os_error_text(code)));
}

}  // namespace zq::platform
