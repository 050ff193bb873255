/*
 * Computes the growing wait between failed connect rounds and the texts that report it. The
 * Backoff object carries the state from one failure to the next.
 */
#include "core/backoff.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zq::core {

Duration Backoff::record_failure(Instant now) {
  if (!failing_since) failing_since = now;
  const Duration cap = now - *failing_since < kBackoffYoungSeries ? Duration(kBackoffYoungCap)
                                                                  : Duration(kBackoffMax);
  // The doubled value is stored uncapped by the young limit: waits run 1, 2, 4, 8, 16, 20, 20 s
  // while 40 is kept, so an older series goes on with 40, 80, 120 s.
  Duration used = std::max<Duration>(delay, kBackoffMin);
  used = std::min(used, cap);
  delay = std::min<Duration>(used * 2, kBackoffMax);
  retry_at = now + used;
  return used;
}

Duration Backoff::watcher_wait(Instant now) const {
  if (!retry_at) return kWatcherIdleWait;
  // Once retry_at has passed the difference is negative, and the minimum applies.
  return std::max<Duration>(*retry_at - now, kWatcherMinWait);
}

Error backoff_refusal() {
  return Error(ErrorKind::NotConnected, std::string(to_string(ErrorKind::NotConnected)));
}

std::string connect_failed_text(const Error& error, Duration used_delay) {
  return fmt::format("connect failed: {}; retry in {} s", error.text(),
                     std::chrono::duration_cast<std::chrono::seconds>(used_delay).count());
}

}  // namespace zq::core
