#pragma once
// Spacing of failed connect rounds. A failed round sets `retry_at`; until then every caller is
// turned away at once. Delays double from 1 s, capped at 20 s while the failure series is younger
// than 2 minutes and at 120 s after that; a success or a reconnect request resets them.

#include <chrono>
#include <optional>
#include <string>

#include "core/direct_rules.hpp"
#include "runtime/error.hpp"

namespace zq::core {

using Duration = std::chrono::steady_clock::duration;

inline constexpr std::chrono::seconds kBackoffMin{1};
inline constexpr std::chrono::seconds kBackoffYoungCap{20};
inline constexpr std::chrono::seconds kBackoffMax{120};
inline constexpr std::chrono::seconds kBackoffYoungSeries{120};
inline constexpr std::chrono::seconds kWatcherIdleWait{1};
inline constexpr std::chrono::milliseconds kWatcherMinWait{200};

struct Backoff {
  std::optional<Instant> retry_at;       // no new round before this
  std::optional<Instant> failing_since;  // start of the current series of failed rounds
  Duration delay{0};                     // what the next failed round starts from

  // True while a new round must not start (`now` is earlier than `retry_at`).
  bool refuses(Instant now) const { return retry_at && now < *retry_at; }

  // Advances after a failed round ending at `now`; returns the delay used for `retry_at`.
  Duration record_failure(Instant now);

  void reset() { *this = Backoff{}; }

  // How long the network-change watcher waits after a failed call: 1 s without `retry_at`, else
  // the time left until it, at least 200 ms.
  Duration watcher_wait(Instant now) const;
};

// The error of a caller turned away during the backoff: kind NotConnected, its text the kind's.
Error backoff_refusal();

// "connect failed: {error}; retry in {whole seconds} s"
std::string connect_failed_text(const Error& error, Duration used_delay);

}  // namespace zq::core
