#pragma once
// A periodic timer on a Clock with "burst" catch-up.
//
// Ticks lie on a fixed grid: first, first + period, first + 2*period ... tick() waits for the
// next grid point and returns it. When the owner was late (a long step, a stalled thread, a
// machine that slept), the missed grid points are delivered one after another without waiting
// until the schedule has caught up; none is skipped.
//
// Not thread-safe: one task owns an interval. The clock must outlive it.

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace zq::rt {

class Interval {
 public:
  // The first tick is due at once.
  Interval(Clock& clock, Duration period) : Interval(clock, period, clock.now()) {}
  Interval(Clock& clock, Duration period, TimePoint first)
      : clock_(&clock), period_(period > Duration::zero() ? period : Duration(1)), next_(first) {}

  // Waits for the next grid point and returns it. A cancelled wait consumes no tick.
  boost::asio::awaitable<TimePoint> tick();
  // The next tick if it is already due.
  std::optional<TimePoint> try_tick();
  // Restarts the grid: the next tick is one period from now.
  void reset() { next_ = clock_->now() + period_; }
  TimePoint next_tick() const { return next_; }
  Duration period() const { return period_; }

  // Branch of rt::select: ready when a tick is due; taking it consumes that tick.
  class Source {
   public:
    using value_type = TimePoint;
    std::optional<value_type> try_take() { return iv_->try_tick(); }
    void subscribe(detail::WaitNode& node) { watch_ = iv_->clock_->watch(iv_->next_, node.op); }
    void unsubscribe(detail::WaitNode&) { watch_.reset(); }

   private:
    friend class Interval;
    explicit Source(Interval* iv) : iv_(iv) {}
    Interval* iv_;
    std::unique_ptr<TimerWatch> watch_;
  };
  Source source() { return Source(this); }

 private:
  Clock* clock_;
  Duration period_;
  TimePoint next_;
};

}  // namespace zq::rt
