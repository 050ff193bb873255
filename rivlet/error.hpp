#pragma once
// The stack's error type and how it becomes an I/O error.

#include <string>
#include <variant>

#include "runtime/error.hpp"

namespace rivlet {

// Texts of the I/O errors the stack reports.
inline constexpr const char* CHANNEL_CLOSED = "channel closed";
inline constexpr const char* TCP_CONNECTION_CLOSED = "TCP connection closed";
inline constexpr const char* EMPTY_PAYLOAD = "Empty payload";

class StackError {
 public:
  enum class Kind { InvalidPacket, IoError, AcceptError, SendError };

  static StackError invalid_packet() {
    return StackError(Kind::InvalidPacket, zq::other_error({}));
  }
  static StackError io(zq::Error e) { return StackError(Kind::IoError, std::move(e)); }
  static StackError accept_error() { return StackError(Kind::AcceptError, zq::other_error({})); }
  static StackError send_error() { return StackError(Kind::SendError, zq::other_error({})); }

  Kind kind() const { return kind_; }
  // "The packet is invalid", "IO error: {}", "Accept Error", "Send Error channel closed".
  std::string text() const;
  // IoError yields the error it holds; every other kind becomes Other with the text above.
  zq::Error to_io_error() const;

 private:
  StackError(Kind k, zq::Error e) : kind_(k), io_(std::move(e)) {}
  Kind kind_;
  zq::Error io_{zq::ErrorKind::Other, {}};
};

}  // namespace rivlet
