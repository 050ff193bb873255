// Waiters whose context goes away: every primitive must forget them (no dangling entry that
// blocks others, no wake-up into freed memory, no leak under ASan).

#include "runtime/wait.hpp"

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/interval.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::rt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::start;

struct Primitives {
  ManualClock clock;
  CancellationToken token;
  Notify notify;
  Semaphore semaphore{1};
  std::pair<Sender<std::string>, Receiver<std::string>> channel = make_channel<std::string>(1);
  Interval interval{clock, 1s, clock.now() + 1s};
};

struct Case {
  const char* name;
  std::function<asio::awaitable<void>(Primitives&)> wait;
  std::function<void(Primitives&)> check_after;  // the primitive still works for others
};

TEST(Waiters, ForgottenWhenTheirContextIsDestroyed) {
  const Case cases[] = {
      {"sleep", [](Primitives& p) { return p.clock.sleep_for(10s); },
       [](Primitives& p) { EXPECT_EQ(p.clock.pending_timers(), 0u); }},
      {"token", [](Primitives& p) { return p.token.cancelled(); },
       [](Primitives& p) { p.token.cancel(); }},
      {"notify", [](Primitives& p) { return p.notify.notified(); },
       [](Primitives& p) {
         p.notify.notify();
         EXPECT_TRUE(p.notify.try_take());
       }},
      {"semaphore", [](Primitives& p) -> asio::awaitable<void> { co_await p.semaphore.acquire(5); },
       [](Primitives& p) {
         EXPECT_TRUE(p.semaphore.try_acquire(1));  // no dead waiter at the head of the queue
       }},
      {"receive",
       [](Primitives& p) -> asio::awaitable<void> { co_await p.channel.second.receive(); },
       [](Primitives& p) {
         EXPECT_EQ(p.channel.first.try_send(std::string("x")), SendStatus::Sent);
         EXPECT_TRUE(p.channel.second.try_receive());
       }},
      {"send",
       [](Primitives& p) -> asio::awaitable<void> {
         p.channel.first.try_send(std::string("fill"));
         co_await p.channel.first.send("waits");
       },
       [](Primitives& p) {
         EXPECT_EQ(p.channel.second.try_receive(), std::optional<std::string>("fill"));
         EXPECT_FALSE(p.channel.second.try_receive());
       }},
      {"interval", [](Primitives& p) -> asio::awaitable<void> { co_await p.interval.tick(); },
       [](Primitives& p) { EXPECT_EQ(p.clock.pending_timers(), 0u); }},
      {"select",
       [](Primitives& p) -> asio::awaitable<void> {
         co_await select(SelectOrder::Random, p.token.source(), p.notify.source(),
                         p.channel.second.source(), Deadline(p.clock, p.clock.now() + 5s));
       },
       [](Primitives& p) {
         EXPECT_EQ(p.clock.pending_timers(), 0u);
         p.notify.notify();
         EXPECT_TRUE(p.notify.try_take());
       }},
  };
  for (const Case& c : cases) {
    for (bool stop_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stop_first ? " (stopped first)" : ""));
      Primitives p;
      std::shared_ptr<testing::Outcome<void>> out;
      {
        asio::io_context ctx;
        out = start(ctx.get_executor(), c.wait(p));
        run_until_idle(ctx);
        if (stop_first) ctx.stop();
      }
      EXPECT_FALSE(out->done);
      // Wake-ups after the context is gone, from this thread and from another one.
      p.clock.advance(1h);
      std::thread([&] {
        p.notify.notify();
        p.semaphore.add(10);
      }).join();
      c.check_after(p);
    }
  }
}

// Each thread remembers the gate of the last context it waited on. A context made where a destroyed
// one lay must not inherit that (closed) gate: its waits would be dropped as abandoned.
TEST(Waiters, ANewContextAtAFreedAddressGetsAGateOfItsOwn) {
  std::optional<asio::io_context> ctx;
  std::vector<std::shared_ptr<detail::Gate>> old_gates;  // outlive their contexts, closed
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Notify notify;
    ctx.emplace();  // the same storage every round
    old_gates.push_back(detail::gate_for(ctx->get_executor()));
    auto out = start(ctx->get_executor(), notify.notified());
    run_until_idle(*ctx);
    EXPECT_FALSE(out->done);
    notify.notify();
    run_until_idle(*ctx);
    EXPECT_TRUE(out->done);
    EXPECT_FALSE(out->error);
    ctx.reset();
  }
}

}  // namespace
}  // namespace zq::rt
