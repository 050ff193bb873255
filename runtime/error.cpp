/*
 * Maps error kinds to fixed text held in string literals, so the returned views never dangle.
 */
#include "runtime/error.hpp"

namespace zq {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::NotConnected: return "not connected";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::NetworkUnreachable: return "network unreachable";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Other: return "other";
  }
  // Reached only by a value that matches no case, such as one cast from an integer.
  return "other";
}

}  // namespace zq
