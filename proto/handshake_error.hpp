#pragma once
// The error of the tunnel handshake and of the session cipher that follows it.

#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace zq::proto {

// What went wrong inside the Noise layer; each kind has a short description.
enum class NoiseError {
  Pattern,    // the protocol name does not name a supported protocol
  Init,       // a key given to build the state has the wrong form
  Prereq,     // something the next step needs (a key, the PSK) was not given
  State,      // an operation out of turn: wrong direction, finished or failed handshake
  Input,      // a message or buffer of impossible size
  Dh,         // a Diffie-Hellman result that must be refused (a low-order peer key)
  Decrypt,    // an authentication tag did not verify
  Exhausted,  // a cipher state used up its nonces
};

std::string_view describe(NoiseError error);

class HandshakeError {
 public:
  enum class Kind { Noise, MalformedKey, MalformedMessage };

  static HandshakeError noise(NoiseError error) { return HandshakeError(Kind::Noise, error); }
  static HandshakeError malformed_key() {
    return HandshakeError(Kind::MalformedKey, NoiseError::Init);
  }
  static HandshakeError malformed_message() {
    return HandshakeError(Kind::MalformedMessage, NoiseError::Input);
  }
  HandshakeError(NoiseError error)
      : HandshakeError(Kind::Noise, error) {}  // NOLINT: errors convert freely

  Kind kind() const { return kind_; }
  // The Noise layer's error; meaningful for the Noise kind only.
  NoiseError noise_error() const { return noise_; }

  // "noise: decrypt error", "malformed key material", "malformed handshake message".
  std::string text() const;
  // The same text as an I/O error of the given kind.
  Error to_error(ErrorKind kind) const { return Error(kind, text()); }

  friend bool operator==(const HandshakeError&, const HandshakeError&) = default;

 private:
  HandshakeError(Kind kind, NoiseError noise) : kind_(kind), noise_(noise) {}

  Kind kind_;
  NoiseError noise_;
};

template <class T>
using HandshakeResult = Result<T, HandshakeError>;

}  // namespace zq::proto

template <>
struct fmt::formatter<zq::proto::HandshakeError> : fmt::formatter<std::string_view> {
  auto format(const zq::proto::HandshakeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
