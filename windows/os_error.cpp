/*
 * Builds an Error from an errno value or an error code: the overloads choose kind and message, and
 * make joins them with the number and the context.
 */
#include "windows/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zq::win {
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

Error make(ErrorKind kind, std::string_view message, int code, std::string_view context) {
  // With context "connect", ETIMEDOUT on Linux reads "connect: Connection timed out (os error
  // 110)".
  std::string text = context.empty() ? std::string() : fmt::format("{}: ", context);
  text += fmt::format("{} (os error {})", message, code);
  return Error(kind, std::move(text));
}

}  // namespace

Error os_error(int errno_value, std::string_view context) {
  return make(kind_of(errno_value), std::strerror(errno_value), errno_value, context);
}

Error os_error(const std::error_code& code, std::string_view context) {
  // Codes of these two categories are read as errno values. In another category the same number
  // means something else, so the kind becomes Other, while its message and number are still shown.
  const bool system =
      code.category() == std::system_category() || code.category() == std::generic_category();
  return make(system ? kind_of(code.value()) : ErrorKind::Other, code.message(), code.value(),
              context);
}

Error os_error(const boost::system::error_code& code, std::string_view context) {
  // Asio's eof, for one, belongs to a category of Asio's own and comes out as Other.
  const bool system = code.category() == boost::system::system_category() ||
                      code.category() == boost::system::generic_category();
  return make(system ? kind_of(code.value()) : ErrorKind::Other, code.message(), code.value(),
              context);
}

}  // namespace zq::win
