#pragma once
// The engine's connect state: one per engine run, shared by the main task, every flow task and the
// network-change watcher. ensure_tunnel (connect_loop.hpp) is the only code that changes it.
//
// Locks, always taken in this order: `live_lock` (an async lock, held for a whole connect round
// so that concurrent callers wait for the round and share its result), then `backoff_mu` (held
// for a few reads and writes, never across a wait). `failed_rounds` is atomic; `next_relay` and
// the link's state are written only by the holder of `live_lock`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/profile.hpp"
#include "core/attempt_list.hpp"
#include "core/backoff.hpp"
#include "core/link_status.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/semaphore.hpp"
#include "tunnel/session.hpp"

namespace zq::tunnel {
class Carrier;
}

namespace zq::core {

// What a successful session attempt hands back to the connect loop.
struct AttemptWin {
  ConnectAttempt attempt;
  tunnel::SessionHandle handle;
  std::shared_ptr<void> guard;  // the carrier connection's resources
  std::size_t slot = 0;
  std::string carrier_name;
};

// One attempt of a round: the attempt, its slot and the carrier it uses. The engine binds the
// real session attempt here; tests put their own.
using AttemptRunner = std::function<boost::asio::awaitable<Result<AttemptWin>>(
    ConnectAttempt attempt, std::size_t slot, std::shared_ptr<const tunnel::Carrier> carrier)>;

// The live session and the guard of its carrier connection.
struct LiveTunnel {
  tunnel::SessionHandle handle;
  std::shared_ptr<void> guard;
};

struct ConnectContext {
  ConnectContext(std::shared_ptr<const Profile> profile_in,
                 std::shared_ptr<const tunnel::Carrier> carrier_in,
                 std::shared_ptr<LinkStatus> link_in,
                 std::shared_ptr<const tunnel::Carrier> poll_carrier_in,
                 boost::asio::any_io_executor executor_in, rt::Clock& clock_in,
                 AttemptRunner run_attempt_in)
      : profile(std::move(profile_in)),
        carrier(std::move(carrier_in)),
        link(std::move(link_in)),
        poll_carrier(std::move(poll_carrier_in)),
        executor(std::move(executor_in)),
        clock(clock_in),
        run_attempt(std::move(run_attempt_in)) {}
  ConnectContext(const ConnectContext&) = delete;
  ConnectContext& operator=(const ConnectContext&) = delete;

  const std::shared_ptr<const Profile> profile;
  const std::shared_ptr<const tunnel::Carrier> carrier;       // every attempt but the poll slot
  const std::shared_ptr<LinkStatus> link;                     // state: 0 connecting, 1 up
  const std::shared_ptr<const tunnel::Carrier> poll_carrier;  // null when it could not be built
  const boost::asio::any_io_executor executor;                // where attempts run
  rt::Clock& clock;
  const AttemptRunner run_attempt;

  rt::Semaphore live_lock{1};
  std::optional<LiveTunnel> live;  // guarded by live_lock; the latest session, closed or not
  std::size_t next_relay = 0;      // guarded by live_lock

  std::mutex backoff_mu;
  Backoff backoff;  // guarded by backoff_mu

  std::atomic<std::uint32_t> failed_rounds{0};
};

}  // namespace zq::core
