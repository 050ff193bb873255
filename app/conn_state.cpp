/*
 * Converts the connection state between its stored byte, its name and the service's status word,
 * with input that fits no state ending up as Disconnected.
 */
#include "app/conn_state.hpp"

#include <string>

namespace zq::app {

ConnState conn_from_byte(std::uint8_t conn) {
  return conn <= 4 ? static_cast<ConnState>(conn) : ConnState::Disconnected;
}

std::string_view conn_name(ConnState state) {
  switch (state) {
    case ConnState::Connecting: return "connecting";
    case ConnState::Up: return "up";
    case ConnState::Direct: return "direct";
    case ConnState::NoService: return "no_service";
    case ConnState::Disconnected: break;
  }
  return "disconnected";
}

// NoService cannot come out of a reply: even the word "no_service" reads as Disconnected here.
ConnState conn_from_status(const std::optional<std::string>& state) {
  if (!state) return ConnState::Disconnected;
  if (*state == "connecting") return ConnState::Connecting;
  if (*state == "up") return ConnState::Up;
  if (*state == "direct") return ConnState::Direct;
  return ConnState::Disconnected;
}

}  // namespace zq::app
