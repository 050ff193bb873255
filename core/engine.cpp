/*
 * Runs an engine from set-up to its final link state. engine_main_with moves onto a fresh strand
 * and waits there for engine_body, which awaits run_engine and then publishes the stopped state.
 * run_engine builds the stack, carriers, rules and connect context in that order, because the
 * later ones take the earlier ones or the profile they read. It then loops, racing cancellation
 * against the next accepted stream and spawning a separate task for each TCP or UDP stream. Those
 * tasks share the link, context and rules, and the loop does not wait for them.
 */
#include "core/engine.hpp"

#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/connect_context.hpp"
#include "core/connect_loop.hpp"
#include "core/direct_rules.hpp"
#include "core/flow_stream.hpp"
#include "core/session_attempt.hpp"
#include "core/stall_watchdog.hpp"
#include "core/stall_watchdog_task.hpp"
#include "core/tcp_flow.hpp"
#include "core/udp_flow.hpp"
#include "rivlet/stack.hpp"
#include "runtime/log.hpp"
#include "tunnel/poll_carrier.hpp"
#include "tunnel/stream_carrier.hpp"

namespace zq::core {

namespace asio = boost::asio;

namespace {

// Spawns `task` on a strand of its own; an exception that ends it, other than cancellation, is
// logged rather than lost.
void spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                const char* what) {
  // Each call makes a new strand, so one task's steps never overlap while different tasks can run
  // in parallel. `what` is kept as a bare pointer until the task ends, so pass a string literal or
  // something that lives as long.
  asio::co_spawn(asio::make_strand(executor), std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
      // This is the error Asio reports for a cancelled operation, so it counts as a normal end and
      // is not logged.
      if (error.code() == asio::error::operation_aborted) return;
      zq::log::error(kEngineLogTarget, "{} task failed: {}", what, error.what());
    } catch (const std::exception& error) {
      zq::log::error(kEngineLogTarget, "{} task failed: {}", what, error.what());
    } catch (...) {
      zq::log::error(kEngineLogTarget, "{} task failed", what);
    }
  });
}

// Calls build_tls for a configuration separate from the stream carrier's. A failure here gives a
// null carrier and the engine goes on, whereas the same failure for the stream carrier ends
// run_engine.
std::shared_ptr<const tunnel::Carrier> make_poll_carrier(const EngineEnvironment& env) {
  auto tls = env.build_tls();
  if (!tls) return nullptr;  // the stream carrier alone then
  return std::make_shared<tunnel::PollCarrier>(std::move(*tls), kCarrierConnectTimeout, *env.clock);
}

// Start-up and the accept loop; the error that ends the engine, if any.
// `executor` is the run time's own (not this task's strand), so that the tasks started here run
// in parallel.
asio::awaitable<Status> run_engine(EngineTask& in, const EngineEnvironment& env,
                                   const asio::any_io_executor& executor) {
  using namespace asio::experimental::awaitable_operators;
  rt::Clock& clock = *env.clock;

  // The device is moved into the stack, so in.device must not be used after this.
  rivlet::NetStack stack(asio::make_strand(executor), engine_stack_config(), std::move(in.device),
                         clock);

  auto stream_tls = env.build_tls();
  if (!stream_tls) co_return std::move(stream_tls).error();
  auto carrier = std::make_shared<tunnel::StreamCarrier>(std::move(*stream_tls),
                                                         kCarrierConnectTimeout, clock);
  zq::log::info(kEngineLogTarget, "carrier: {}", carrier->name());

  auto rules = build_direct_rules(in.profile.direct, in.profile.direct_net);
  if (!rules->sites.empty()) {
    zq::log::info(kEngineLogTarget, "direct: {} site(s) go around the tunnel",
                  in.profile.direct.size());
  }
  if (rules->has_networks()) {
    zq::log::info(kEngineLogTarget, "direct: {} network(s) go around the tunnel",
                  rules->v4_ranges.size() + rules->v6_ranges.size());
  }

  auto poll_carrier = make_poll_carrier(env);
  // This move empties in.profile. The direct rules and the log lines that read it have to come
  // first; later code uses the shared, read-only copy.
  auto profile = std::make_shared<const Profile>(std::move(in.profile));
  auto context =
      std::make_shared<ConnectContext>(profile, carrier, in.link, std::move(poll_carrier), executor,
                                       clock, session_attempt_runner(profile, executor, clock));

  // Neither watcher is awaited here. Both get the cancellation token, as nothing in this function
  // joins them when it returns.
  spawn_task(executor, network_change_watcher(context, in.cancel, in.reconnect),
             "network-change watcher");
  spawn_task(executor, stall_watchdog(in.link, in.cancel, clock), "stall watchdog");
  zq::log::info(kEngineLogTarget, "engine: started, mtu {}", kEngineMtu);

  for (;;) {
    // Cancellation takes nothing from the stack; a stream accepted in the same instant is dropped
    // with the engine.
    auto next = co_await (in.cancel.cancelled() || stack.accept());
    // Index 0 means cancellation finished first, which is a successful end, so engine_body logs no
    // error. Index 1 holds the result of accept, and a failed accept ends the engine with its
    // error.
    if (next.index() == 0) co_return Status{};
    auto accepted = std::move(std::get<1>(next));
    if (!accepted) co_return accepted.error().to_io_error();
    if (auto* tcp = std::get_if<rivlet::StackTcpStream>(&*accepted)) {
      spawn_task(executor,
                 tcp_flow_task(wrap_stack_stream(std::move(*tcp)), in.link, context, rules),
                 "tcp flow");
    } else if (auto* udp = std::get_if<rivlet::StackUdpStream>(&*accepted)) {
      spawn_task(executor,
                 udp_flow_task(wrap_stack_stream(std::move(*udp)), in.link, context, rules),
                 "udp flow");
    }
    // Packets of other protocols are dropped.
  }
}

// Takes its arguments by value so that they live in this coroutine's frame: run_engine holds
// references to them across its suspensions. The clock is only a pointer and must outlive the
// engine.
asio::awaitable<void> engine_body(EngineTask in, EngineEnvironment env,
                                  asio::any_io_executor executor) {
  Status ended = co_await run_engine(in, env, executor);
  if (!ended) zq::log::error(kEngineLogTarget, "engine stopped: {}", ended.error());
  // Set after run_engine has returned, so its local stack is already destroyed when the link reads
  // stopped. Cancellation and a returned error both come through here.
  in.link->set_state(LinkState::Stopped);
}

}  // namespace

rivlet::NetStackConfig engine_stack_config() {
  rivlet::NetStackConfig config;
  config.mtu = kEngineMtu;
  config.udp_timeout = std::chrono::seconds(60);
  config.refuse_ipv6 = true;
  // A new TCP configuration is made on each call, so two stacks do not share one through this
  // function.
  auto tcp = std::make_shared<rivlet::TcpConfig>();
  tcp->idle_timeout = kEngineTcpIdleTimeout;
  config.tcp_config = std::move(tcp);
  return config;
}

asio::awaitable<void> engine_main(EngineTask task) {
  return engine_main_with(std::move(task), EngineEnvironment{});
}

EngineMain engine_main_for(EngineEnvironment environment) {
  // The lambda keeps its own environment and copies it for each run, so the returned main task can
  // be used more than once. The copies still point to the same clock.
  return [environment = std::move(environment)](EngineTask task) {
    return engine_main_with(std::move(task), environment);
  };
}

asio::awaitable<void> engine_main_with(EngineTask inputs, EngineEnvironment environment) {
  // The engine's run time may hand this task to any of its threads; the accept loop's two-way wait
  // needs one strand.
  const auto executor = co_await asio::this_coro::executor;
  // The body runs on the new strand but receives the plain executor, from which it makes strands
  // for its tasks. With use_awaitable this coroutine stays suspended until the body ends, and an
  // exception from the body is rethrown here.
  co_await asio::co_spawn(asio::make_strand(executor),
                          engine_body(std::move(inputs), std::move(environment), executor),
                          asio::use_awaitable);
}

}  // namespace zq::core
