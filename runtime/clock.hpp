#pragma once
// Time as every timer-driven behaviour sees it: a steady "now" for deadlines and intervals, a wall
// "now" for Unix times, and waits against either the system clock or a clock that tests move.
//
// Every waiting function here throws boost::system::system_error(operation_aborted) when the
// waiting operation is cancelled (a cancellation slot, the losing side of `||`), like Asio's own
// operations. A clock must outlive every wait and every Deadline on it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/wait.hpp"

namespace zq::rt {

namespace asio = boost::asio;

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A pending request to fire an op at a deadline; destroying it withdraws the request.
class TimerWatch {
 public:
  virtual ~TimerWatch() = default;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time; only differences mean something.
  virtual TimePoint now() const = 0;
  // Calendar time; may jump.
  virtual WallTime wall_now() const = 0;

  // Unix time in milliseconds from wall_now(); 0 before 1970.
  std::uint64_t unix_ms() const;

  // Arranges for op->fire() once now() >= deadline (at once when already due). Called by the
  // coroutine that will await `op`; the watch is destroyed by that coroutine too.
  virtual std::unique_ptr<TimerWatch> watch(TimePoint deadline,
                                            std::shared_ptr<detail::WaitOp> op) = 0;

  // Completes once now() >= deadline.
  virtual asio::awaitable<void> sleep_until(TimePoint deadline);
  asio::awaitable<void> sleep_for(Duration d) { return sleep_until(now() + d); }
};

// The real clocks. Stateless; one instance may serve any number of threads.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<TimerWatch> watch(TimePoint deadline,
                                    std::shared_ptr<detail::WaitOp> op) override;
  asio::awaitable<void> sleep_until(TimePoint deadline) override;

  // A shared instance for code that is not handed a clock.
  static SystemClock& instance();
};

// A clock that only moves when told to. Thread-safe. Timers that fall due are fired in deadline
// order (ties in the order they were armed); their coroutines run when their executor runs.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary steady time and at 2024-01-01T00:00:00Z wall time.
  ManualClock();
  explicit ManualClock(WallTime wall);

  TimePoint now() const override;
  WallTime wall_now() const override;
  std::unique_ptr<TimerWatch> watch(TimePoint deadline,
                                    std::shared_ptr<detail::WaitOp> op) override;

  // Moves steady and wall time forward by d and fires every timer now due.
  void advance(Duration d);
  // Moves steady time to t (if later) and wall time by the same amount; fires due timers.
  void advance_to(TimePoint t);
  // Wall time only (a clock step, a sleep the steady clock did not see, a jump back).
  void set_wall(WallTime t);
  void jump_wall(Duration d);

  // Earliest pending deadline, if any timer is armed.
  std::optional<TimePoint> next_deadline() const;
  std::size_t pending_timers() const;

 private:
  struct State {
    mutable std::mutex mu;
    TimePoint now;
    WallTime wall;
    std::uint64_t next_seq = 0;
    std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<detail::WaitOp>> timers;
  };
  class Watch;
  std::shared_ptr<State> st_;
};

// Runs every handler of `ctx` that is ready, repeatedly, until none is left. Restarts a stopped
// context first. Returns how many handlers ran.
std::size_t run_until_idle(asio::io_context& ctx);

// Moves `clock` forward by d one timer deadline at a time, running `ctx` until idle at each step,
// so that timers armed by woken tasks also fire when they fall inside d. A 600 s idle time-out
// finishes in microseconds of real time.
void advance_and_run(asio::io_context& ctx, ManualClock& clock, Duration d);

// A deadline as a branch of rt::select (select.hpp): ready once clock.now() >= at.
class Deadline {
 public:
  using value_type = std::monostate;
  Deadline(Clock& clock, TimePoint at) : clock_(&clock), at_(at) {}

  std::optional<value_type> try_take() {
    if (clock_->now() >= at_) return value_type{};
    return std::nullopt;
  }
  void subscribe(detail::WaitNode& node) { watch_ = clock_->watch(at_, node.op); }
  void unsubscribe(detail::WaitNode&) { watch_.reset(); }

 private:
  Clock* clock_;
  TimePoint at_;
  std::unique_ptr<TimerWatch> watch_;
};

// Runs `op` with a time limit: its result, or std::nullopt when `d` passed first (`op` is then
// cancelled). Exceptions of `op` propagate. Built on `||`: on a multi-thread context call it from
// a coroutine that runs on a strand (as RunTime::spawn and TaskSet::spawn arrange).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Duration d, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  auto r = co_await (wrapped(std::move(op)) || clock.sleep_for(d));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// with_timeout for operations without a value: true if `op` finished in time.
asio::awaitable<bool> with_timeout(Clock& clock, Duration d, asio::awaitable<void> op);

}  // namespace zq::rt
