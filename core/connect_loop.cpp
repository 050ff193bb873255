#include "core/connect_loop.hpp"

#include <exception>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/stall_watchdog.hpp"
#include "runtime/log.hpp"
#include "runtime/select.hpp"
#include "runtime/task_set.hpp"

namespace zq::core {

namespace asio = boost::asio;

namespace {

// What a failed, cancelled or crashed attempt task reports.
Error attempt_error(rt::TaskOutcome<Result<AttemptWin>>& outcome) {
  if (outcome.ok()) return outcome.value().error();
  if (outcome.cancelled()) return other_error("attempt task cancelled");
  try {
    std::rethrow_exception(outcome.error());
  } catch (const std::exception& e) {
    return other_error(fmt::format("attempt task panicked: {}", e.what()));
  } catch (...) {
    return other_error("attempt task panicked");
  }
}

void reset_backoff(ConnectContext& ctx) {
  std::lock_guard lock(ctx.backoff_mu);
  ctx.backoff.reset();
}

}  // namespace

asio::awaitable<Result<tunnel::SessionHandle>> ensure_tunnel(
    std::shared_ptr<ConnectContext> context) {
  ConnectContext& ctx = *context;
  // Held until this call returns; a cancelled wait takes nothing.
  auto live_permit = co_await ctx.live_lock.acquire(1);
  if (!live_permit) co_return other_error("connect context closed");

  if (ctx.live && ctx.live->handle && !ctx.live->handle->is_closed()) co_return ctx.live->handle;

  {
    std::lock_guard lock(ctx.backoff_mu);
    if (ctx.backoff.refuses(ctx.clock.now())) co_return backoff_refusal();
  }

  ctx.link->set_state(LinkState::Connecting);
  const rt::TimePoint round_start = ctx.clock.now();

  const auto list = build_attempt_list(ctx.profile->relays, ctx.profile->connect, ctx.next_relay);
  const std::uint32_t rounds_failed = ctx.failed_rounds.load();
  const auto plan = plan_round(list.size(), rounds_failed, ctx.poll_carrier != nullptr);

  // Destroying the set (a cancelled caller, or the return below) cancels what still runs; an
  // attempt that had already built a session drops it there, which closes it.
  rt::TaskSet<Result<AttemptWin>> attempts(ctx.executor);
  for (std::size_t slot = 0; slot < plan.size(); ++slot) {
    auto carrier = plan[slot].poll ? ctx.poll_carrier : ctx.carrier;
    attempts.spawn(ctx.run_attempt(list[plan[slot].attempt], slot, std::move(carrier)));
  }

  Error last_error = other_error("no attempts");
  for (;;) {
    auto outcome = co_await attempts.join_next();
    if (!outcome) break;
    if (outcome->ok() && outcome->value().has_value()) {
      AttemptWin win = std::move(outcome->value()).value();
      zq::log::info(
          kEngineLogTarget, "{}",
          tunnel_up_text(ctx.clock.now() - round_start, win.slot, win.attempt, win.carrier_name));
      ctx.failed_rounds.store(0);
      ctx.next_relay = win.attempt.relay;
      attempts.abort_all();
      ctx.live = LiveTunnel{win.handle, std::move(win.guard)};
      reset_backoff(ctx);
      ctx.link->set_state(LinkState::Up);
      co_return std::move(win.handle);
    }
    last_error = attempt_error(*outcome);
    zq::log::info(kEngineLogTarget, "{}", attempt_failed_text(last_error));
  }

  ctx.failed_rounds.fetch_add(1);
  {
    std::lock_guard lock(ctx.backoff_mu);
    const Duration used = ctx.backoff.record_failure(ctx.clock.now());
    zq::log::info(kEngineLogTarget, "{}", connect_failed_text(last_error, used));
  }
  co_return last_error;
}

asio::awaitable<void> network_change_watcher(std::shared_ptr<ConnectContext> context,
                                             rt::CancellationToken stop,
                                             std::shared_ptr<ReconnectNotify> reconnect) {
  using namespace asio::experimental::awaitable_operators;
  ConnectContext& ctx = *context;
  for (;;) {
    // The stop signal consumes nothing, so `||` may drop it; a round abandoned here is cancelled.
    auto first = co_await (stop.cancelled() || ensure_tunnel(context));
    if (first.index() == 0) co_return;
    auto result = std::move(std::get<1>(first));

    if (result) {
      tunnel::SessionHandle handle = std::move(result).value();
      const rt::TimePoint up_at = ctx.clock.now();
      auto closed = co_await rt::select(rt::SelectOrder::Random, stop.source(),
                                        handle->closed_signal().source(), reconnect->source());
      if (closed.index() == 0) co_return;
      if (closed.index() == 2) {
        // The session's connection is tied to the network it was made on: end it, so that the
        // next round goes over the new one now instead of after the liveness probes give up.
        zq::log::info(kEngineLogTarget, "{}", kNetworkChangedText);
        handle->close_session(kNetworkChangedReason);
        handle.reset();
        continue;
      }
      zq::log::info(kEngineLogTarget, "{}",
                    tunnel_lost_text(ctx.clock.now() - up_at, handle->close_reason()));
      handle.reset();
      continue;
    }

    rt::TimePoint wake_at;
    {
      std::lock_guard lock(ctx.backoff_mu);
      const rt::TimePoint now = ctx.clock.now();
      wake_at = now + ctx.backoff.watcher_wait(now);
    }
    auto woke = co_await rt::select(rt::SelectOrder::Random, stop.source(),
                                    rt::Deadline(ctx.clock, wake_at), reconnect->source());
    if (woke.index() == 0) co_return;
    if (woke.index() == 2) {
      zq::log::info(kEngineLogTarget, "{}", kNetworkChangedText);
      reset_backoff(ctx);
    }
  }
}

}  // namespace zq::core
