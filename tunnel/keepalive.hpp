#pragma once
// The keep-alive's decisions, apart from its timer. The task ticks every 5 s (missed ticks are
// delivered at once, one after another) and asks this what each tick means, given the wall clock.

#include <cstdint>

namespace zq::tunnel {

class KeepaliveTicks {
 public:
  enum class Action { None, Ping, Probe };

  // `first_tick_ms`: wall-clock Unix milliseconds of the first (immediate) tick.
  explicit KeepaliveTicks(std::uint64_t first_tick_ms) : last_tick_ms_(first_tick_ms) {}

  // A tick at wall time `now_ms`. A gap of more than 15 s since the previous tick means the
  // machine slept or the clock stepped: probe the peer instead of pinging. Otherwise every fourth
  // tick (20 s) sends a Ping. A wall clock that went backwards counts as no gap.
  Action on_tick(std::uint64_t now_ms);

 private:
  std::uint64_t last_tick_ms_;
  std::uint64_t counted_ms_ = 0;
};

}  // namespace zq::tunnel
