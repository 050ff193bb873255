#pragma once
// Keeping one tunnel session for the whole engine.
//
// ensure_tunnel gives the live session, or runs one connect round: up to three session attempts
// in parallel over the attempt list (attempt_list.hpp), the first to succeed wins and the others
// are cancelled. A failed round sets the backoff; until it passes every caller gets NotConnected
// at once instead of a new round.
//
// network_change_watcher keeps the tunnel up without waiting for traffic: it calls ensure_tunnel,
// watches the session until it closes and then reconnects at once; after a failed round it waits
// for the backoff, or less when the service asks for a reconnect. A reconnect request while a
// session is up ends that session (its connection belongs to the old network) and reconnects at
// once.
//
// Both log under the engine's target at INFO.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/connect_context.hpp"
#include "core/reconnect.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"
#include "tunnel/session.hpp"

namespace zq::core {

// The live session, or the result of a new round. A caller cancelled while it waits or runs the
// round leaves the context as it was (the round's attempts are cancelled with it).
boost::asio::awaitable<Result<tunnel::SessionHandle>> ensure_tunnel(
    std::shared_ptr<ConnectContext> context);

// Runs until `stop` is cancelled.
boost::asio::awaitable<void> network_change_watcher(std::shared_ptr<ConnectContext> context,
                                                    rt::CancellationToken stop,
                                                    std::shared_ptr<ReconnectNotify> reconnect);

}  // namespace zq::core
