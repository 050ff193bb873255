#pragma once
// The application's view of the tunnel, as the status poll derives it from the service.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zq::app {

enum class ConnState : std::uint8_t {
  Disconnected = 0,  // no tunnel; also every status reply without a known state word
  Connecting = 1,    // the service reports the tunnel starting
  Up = 2,            // the tunnel carries traffic
  Direct = 3,  // no server reachable; traffic goes around the tunnel while the service reconnects
  NoService = 4,  // the control pipe could not be used
};

// CoreState::conn before the first status poll. Every reader treats it as Disconnected, and no
// reply maps to it, so the first poll always counts as a change.
inline constexpr std::uint8_t CONN_UNKNOWN = 255;

// The stored byte as a state: 255 and any other unknown value read as Disconnected.
ConnState conn_from_byte(std::uint8_t conn);

// "disconnected", "connecting", "up", "direct", "no_service".
std::string_view conn_name(ConnState state);

// The state word of a status reply: exactly "connecting", "up" or "direct"; anything else
// (absent, "disconnected", "stopped", another case) is Disconnected.
ConnState conn_from_status(const std::optional<std::string>& state);

}  // namespace zq::app
