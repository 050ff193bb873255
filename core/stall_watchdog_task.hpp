#pragma once
// The engine's stall watchdog task: once a second it hands the tunnel's byte counters to the
// StallWatchdog (stall_watchdog.hpp) and logs what it reports. Ends quietly when `stop` fires.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/link_status.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"

namespace zq::core {

boost::asio::awaitable<void> stall_watchdog(std::shared_ptr<LinkStatus> link,
                                            rt::CancellationToken stop, rt::Clock& clock);

}  // namespace zq::core
