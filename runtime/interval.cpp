/*
 * Hands out due ticks, otherwise sleeps until the next.
 */
#include "runtime/interval.hpp"

namespace zq::rt {

std::optional<TimePoint> Interval::try_tick() {
  if (clock_->now() < next_) return std::nullopt;
  TimePoint due = next_;
  // Steps from the grid, not from now(): with next_ 10 and period 5, calls at 22 return 10, 15,
  // 20.
  next_ += period_;
  return due;
}

boost::asio::awaitable<TimePoint> Interval::tick() {
  for (;;) {
    if (auto t = try_tick()) co_return *t;
    co_await clock_->sleep_until(next_);
  }
}

}  // namespace zq::rt
