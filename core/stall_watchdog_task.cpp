/*
 * Drives a StallWatchdog from the process-wide tunnel counters until it is told to stop.
 */
#include "core/stall_watchdog_task.hpp"

#include "core/flow_meter.hpp"
#include "core/stall_watchdog.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "tunnel/counters.hpp"

namespace zq::core {

boost::asio::awaitable<void> stall_watchdog(std::shared_ptr<LinkStatus> link,
                                            rt::CancellationToken stop, rt::Clock& clock) {
  // The counters' current values are the baseline, so bytes moved before the task started count
  // neither towards a stall nor towards the first minute.
  StallWatchdog watchdog(clock.now(), tunnel::RX_BYTES.load(), tunnel::TX_BYTES.load());
  rt::Interval ticks(clock, kWatchdogTick);  // the first tick is due at once
  for (;;) {
    auto next = co_await rt::select(rt::SelectOrder::Random, stop.source(), ticks.source());
    // Index 0 is `stop`, the first source passed to select; swapping the sources would swap their
    // meaning here.
    if (next.index() == 0) co_return;
    log_watchdog_events(watchdog.tick(clock.now(), tunnel::RX_BYTES.load(), tunnel::TX_BYTES.load(),
                                      *link, meter_registry()));
  }
}

}  // namespace zq::core
