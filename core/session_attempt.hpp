#pragma once
// One attempt of a connect round: wait for the attempt's slot (0, 700 or 1400 ms), then within
// 12 s open a carrier connection to the relay, run the handshake (one record each way) and start
// the multiplexer session over it. A failure whose text holds "NETWORK_CHANGED" is tried once more
// against the same deadline. Cancelling the attempt at any point drops what it holds, which closes
// its connection (or its session, when one had been built).
//
// Logs nothing: the connect loop reports every attempt.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/profile.hpp"
#include "core/connect_context.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "tunnel/carrier.hpp"

namespace zq::core {

// Own limit of the wait for the relay's handshake reply; the attempt deadline always comes first.
inline constexpr std::chrono::seconds kHandshakeReplyWait{15};
// Largest Noise message written or read.
inline constexpr std::size_t kMaxNoiseMessage = 65535;
inline constexpr std::string_view kNetworkChangedMarker = "NETWORK_CHANGED";

// The session runs on `executor` and takes its time from `clock`, which must outlive it.
boost::asio::awaitable<Result<AttemptWin>> tunnel_session(
    ConnectAttempt attempt, std::shared_ptr<const Profile> profile,
    std::shared_ptr<const tunnel::Carrier> carrier, std::size_t slot,
    boost::asio::any_io_executor executor, rt::Clock& clock);

// The runner the connect loop uses in the service: tunnel_session with the engine's profile.
AttemptRunner session_attempt_runner(std::shared_ptr<const Profile> profile,
                                     boost::asio::any_io_executor executor, rt::Clock& clock);

}  // namespace zq::core
