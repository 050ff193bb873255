/*
 * Implements waiting on real time and on a clock moved by hand. A wait creates a WaitOp, passes it
 * to watch() and suspends until the clock fires it. The real clock fires from an Asio timer, the
 * manual one from an ordered map that it shares with its watches under one mutex. The run helpers
 * alternate clock steps with polling an io_context, because a woken coroutine needs its executor
 * to run.
 */
#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zq::rt {

std::uint64_t Clock::unix_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch());
  // Without the clamp, -1 would convert to 18446744073709551615.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

asio::awaitable<void> Clock::sleep_until(TimePoint deadline) {
  std::shared_ptr<detail::Gate> gate;
  // A wake-up is only a hint: now() is read again, and an early wake arms a fresh op. A deadline
  // already reached returns without suspending.
  while (now() < deadline) {
    auto ex = co_await asio::this_coro::executor;
    if (!gate) gate = detail::gate_for(ex);
    auto op = std::make_shared<detail::WaitOp>(ex, gate);
    // Held across the wait because destroying it withdraws the timer; it is null when ManualClock
    // fired at once.
    auto w = watch(deadline, op);
    co_await op->wait();
    co_await detail::throw_if_cancelled();
  }
}

// ---- SystemClock ----

namespace {

class SystemWatch final : public TimerWatch {
 public:
  SystemWatch(TimePoint deadline, std::shared_ptr<detail::WaitOp> op)
      : timer_(op->executor(), deadline) {
    // The handler holds only the op, so it may run after this watch is gone.
    timer_.async_wait([op = std::move(op)](boost::system::error_code ec) {
      // Destroying the timer completes the wait with operation_aborted, so a withdrawn watch does
      // not fire its op.
      if (!ec) op->fire();
    });
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<TimerWatch> SystemClock::watch(TimePoint deadline,
                                               std::shared_ptr<detail::WaitOp> op) {
  return std::make_unique<SystemWatch>(deadline, std::move(op));
}

// Awaits the timer directly, without a WaitOp; use_awaitable turns a cancelled wait into a thrown
// system_error.
asio::awaitable<void> SystemClock::sleep_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

// ---- ManualClock ----

class ManualClock::Watch final : public TimerWatch {
 public:
  Watch(std::shared_ptr<State> st, std::pair<TimePoint, std::uint64_t> key)
      : st_(std::move(st)), key_(key) {}
  ~Watch() override {
    // Declared before the lock so that it is destroyed after the unlock: if this is the last
    // reference, the op dies outside the mutex.
    std::shared_ptr<detail::WaitOp> op;
    std::lock_guard lk(st_->mu);
    auto it = st_->timers.find(key_);
    // The entry is already gone if advance_to() fired it.
    if (it != st_->timers.end()) {
      op = std::move(it->second);
      st_->timers.erase(it);
    }
  }

 private:
  std::shared_ptr<State> st_;
  std::pair<TimePoint, std::uint64_t> key_;
};

ManualClock::ManualClock() : ManualClock(WallTime(std::chrono::seconds(1704067200))) {}

ManualClock::ManualClock(WallTime wall) : st_(std::make_shared<State>()) {
  st_->now = TimePoint(std::chrono::hours(1000));
  st_->wall = wall;
}

TimePoint ManualClock::now() const {
  std::lock_guard lk(st_->mu);
  return st_->now;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lk(st_->mu);
  return st_->wall;
}

std::unique_ptr<TimerWatch> ManualClock::watch(TimePoint deadline,
                                               std::shared_ptr<detail::WaitOp> op) {
  std::lock_guard lk(st_->mu);
  if (deadline <= st_->now) {
    op->fire();
    return nullptr;
  }
  // The sequence number keeps equal deadlines apart: two timers at t get keys (t, 0) and (t, 1),
  // so neither emplace is dropped.
  auto key = std::make_pair(deadline, st_->next_seq++);
  st_->timers.emplace(key, std::move(op));
  return std::make_unique<Watch>(st_, key);
}

void ManualClock::advance(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  // now() releases the mutex before advance_to() takes it; the mutex is not recursive.
  advance_to(now() + d);
}

void ManualClock::advance_to(TimePoint t) {
  std::lock_guard lk(st_->mu);
  if (t > st_->now) {
    // Must precede the update of now, which supplies the old value for the difference.
    st_->wall += std::chrono::duration_cast<WallTime::duration>(t - st_->now);
    st_->now = t;
  }
  // The map is ordered by (deadline, arming order), so this fires in deadline order. Firing only
  // posts the waiter, so holding the lock here is fine.
  auto it = st_->timers.begin();
  while (it != st_->timers.end() && it->first.first <= st_->now) {
    it->second->fire();
    it = st_->timers.erase(it);
  }
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lk(st_->mu);
  st_->wall = t;
}

void ManualClock::jump_wall(Duration d) {
  std::lock_guard lk(st_->mu);
  st_->wall += std::chrono::duration_cast<WallTime::duration>(d);
}

std::optional<TimePoint> ManualClock::next_deadline() const {
  std::lock_guard lk(st_->mu);
  if (st_->timers.empty()) return std::nullopt;
  return st_->timers.begin()->first.first;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lk(st_->mu);
  return st_->timers.size();
}

// ---- test helpers ----

std::size_t run_until_idle(asio::io_context& ctx) {
  std::size_t total = 0;
  for (;;) {
    // A context that ran out of work is stopped, and poll() would return 0 until it is restarted.
    if (ctx.stopped()) ctx.restart();
    std::size_t n = ctx.poll();
    total += n;
    if (n == 0) return total;
  }
}

void advance_and_run(asio::io_context& ctx, ManualClock& clock, Duration d) {
  const TimePoint target = clock.now() + d;
  // Lets ready tasks arm their timers before the first deadline is read.
  run_until_idle(ctx);
  for (;;) {
    auto next = clock.next_deadline();
    if (!next || *next > target) break;
    // With d = 10 s and a task that sleeps 4 s repeatedly, the clock stops at 4 and 8; 12 is past
    // the target, so the last step goes to 10.
    clock.advance_to(*next);
    run_until_idle(ctx);
  }
  clock.advance_to(target);
  run_until_idle(ctx);
}

asio::awaitable<bool> with_timeout(Clock& clock, Duration d, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || clock.sleep_for(d));
  // Both branches return void, so only the variant's index tells which one finished: 0 is op, 1
  // the sleep.
  co_return r.index() == 0;
}

}  // namespace zq::rt
