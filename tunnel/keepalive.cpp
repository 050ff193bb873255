#include "tunnel/keepalive.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "runtime/select.hpp"
#include "tunnel/mux_constants.hpp"
#include "tunnel/session.hpp"

namespace zq::tunnel {

KeepaliveTicks::Action KeepaliveTicks::on_tick(std::uint64_t now_ms) {
  const std::uint64_t gap = now_ms > last_tick_ms_ ? now_ms - last_tick_ms_ : 0;
  last_tick_ms_ = now_ms;
  const std::uint64_t counted_before = counted_ms_;
  counted_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(KEEPALIVE_TICK).count();
  if (gap > KEEPALIVE_GAP_MS) {
    counted_ms_ = 0;
    return Action::Probe;
  }
  if (counted_before >= KEEPALIVE_PING_AFTER_MS) {
    counted_ms_ = 0;
    return Action::Ping;
  }
  return Action::None;
}

asio::awaitable<void> mux_keepalive_task(std::shared_ptr<Session> session) {
  rt::Clock& clock = session->clock();
  // The next tick is due at `next` on the steady clock; when ticks were missed (the run time was
  // starved or the machine slept) the following deadlines are already due and fire back to back.
  rt::TimePoint next = clock.now();
  {
    auto first = co_await rt::select(rt::SelectOrder::Random, session->closed_signal().source(),
                                     rt::Deadline(clock, next));
    if (first.index() == 0) co_return;
  }
  KeepaliveTicks ticks(clock.unix_ms());
  for (;;) {
    next += KEEPALIVE_TICK;
    auto r = co_await rt::select(rt::SelectOrder::Random, session->closed_signal().source(),
                                 rt::Deadline(clock, next));
    if (r.index() == 0) co_return;
    switch (ticks.on_tick(clock.unix_ms())) {
      case KeepaliveTicks::Action::None: break;
      case KeepaliveTicks::Action::Ping:
        session->control_queue().try_send(proto::Frame{proto::FrameKind::Ping, 0, {}});
        break;
      case KeepaliveTicks::Action::Probe:
        session->probe_liveness(reason::NO_REPLY_AFTER_SLEEP);
        break;
    }
  }
}

}  // namespace zq::tunnel
