/*
 * Turns handshake errors into short text; HandshakeError::text builds on describe for the Noise
 * kind and ignores the stored Noise code for the two malformed kinds.
 */
#include "proto/handshake_error.hpp"

namespace zq::proto {

std::string_view describe(NoiseError error) {
  switch (error) {
    case NoiseError::Pattern: return "unsupported protocol";
    case NoiseError::Init: return "invalid key for initialization";
    case NoiseError::Prereq: return "missing prerequisite";
    case NoiseError::State: return "operation out of turn";
    case NoiseError::Input: return "input too large or too small";
    case NoiseError::Dh: return "diffie-hellman error";
    case NoiseError::Decrypt: return "decrypt error";
    case NoiseError::Exhausted: return "nonce exhausted";
  }
  // Reached only by a value that is no enumerator. With no default label, a compiler can warn when
  // a new enumerator lacks a case.
  return "unknown error";
}

std::string HandshakeError::text() const {
  switch (kind_) {
    case Kind::Noise: return "noise: " + std::string(describe(noise_));
    case Kind::MalformedKey: return "malformed key material";
    case Kind::MalformedMessage: return "malformed handshake message";
  }
  return "noise: unknown error";
}

}  // namespace zq::proto
