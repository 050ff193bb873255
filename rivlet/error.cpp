/*
 * Renders a stack error as text and converts it to the runtime's error type, using that text for
 * the kinds that carry no error of their own.
 */
#include "rivlet/error.hpp"

#include <fmt/format.h>

namespace rivlet {

std::string StackError::text() const {
  switch (kind_) {
    case Kind::InvalidPacket: return "The packet is invalid";
    case Kind::IoError: return fmt::format("IO error: {}", io_.text());
    case Kind::AcceptError: return "Accept Error";
    case Kind::SendError: return fmt::format("Send Error {}", CHANNEL_CLOSED);
  }
  return {};
}

zq::Error StackError::to_io_error() const {
  // Passed on unchanged, without the "IO error: " prefix that text() adds.
  if (kind_ == Kind::IoError) return io_;
  return zq::other_error(text());
}

}  // namespace rivlet
