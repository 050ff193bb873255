/*
 * Runs the engine's main coroutine on an in-memory device with a manual clock and checks what it
 * logs, how it treats packets and how it ends. EngineRun::start() only spawns the coroutine; it
 * advances while run_until runs the io_context, so tests first wait for the log line that says it
 * started. It ends here in three ways: the device input closes, the token is cancelled, or the TLS
 * configuration fails. Each makes done ready, and only the cancellation leaves no error line.
 */
#include "core/engine.hpp"

#include <gtest/gtest.h>

#include "core/tests/engine_harness.hpp"
#include "rivlet/memory_device.hpp"
#include "rivlet/tests/support/peer.hpp"
#include "runtime/log.hpp"

namespace zq::core {
namespace {

using namespace testing;
using Level = log::Level;

// The engine on a memory device. The relay is a closed loopback port, so the watcher's rounds fail
// at once and nothing leaves the machine.
struct EngineRun {
  rt::ManualClock clock;  // outlives the context, whose end releases the flows still open
  asio::io_context ctx;
  std::shared_ptr<rivlet::MemoryDevice> device = std::make_shared<rivlet::MemoryDevice>();
  std::shared_ptr<LinkStatus> link = std::make_shared<LinkStatus>();
  // Handed to the engine in start(); cancelling it is how a test asks the engine to stop.
  rt::CancellationToken cancel;
  log::Capture capture{Level::info};
  Pending<bool> done;

  // The given lines follow a fixed relay line. The environment is taken by value, and its clock is
  // replaced whatever the caller put there.
  void start(const std::string& lines, EngineEnvironment env = {}) {
    // Points into this object, so an EngineRun must stay where it is while its engine runs.
    env.clock = &clock;
    EngineTask task{test_profile("relay=https://127.0.0.1:9/t\n" + lines), device, cancel, link,
                    std::make_shared<ReconnectNotify>()};
    // Task and environment are parameters of the lambda and not captures. Parameters move into the
    // coroutine frame and live as long as it does, while captures would die with the temporary
    // lambda at the end of this statement.
    done =
        spawn(ctx.get_executor(), [](EngineTask t, EngineEnvironment e) -> asio::awaitable<bool> {
          co_await engine_main_with(std::move(t), std::move(e));
          co_return true;
        }(std::move(task), std::move(env)));
  }
  // Messages that begin with "connect" are left out, so the exact comparisons do not depend on how
  // many connection attempts were logged by then.
  std::vector<std::string> engine_lines() const {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.target == "zq_core::engine" && e.message.rfind("connect", 0) != 0)
        out.push_back(e.message);
    }
    return out;
  }
};

TEST(EngineMain, LogsItsStartThenEndsWithAnErrorWhenTheStackEnds) {
  EngineRun run;
  run.start(
      "direct=Bank.Test\ndirect=https://bank.test/login\ndirect=:\ndirect_net=10.0.0.0/"
      "8\ndirect_net=10.1.0.0/16\n");
  ASSERT_TRUE(
      run_until(run.ctx, [&] { return run.capture.contains(Level::info, "engine: started"); }));
  EXPECT_EQ(run.engine_lines(),
            (std::vector<std::string>{"carrier: openssl", "direct: 3 site(s) go around the tunnel",
                                      "direct: 1 network(s) go around the tunnel",
                                      "engine: started, mtu 1500"}));
  EXPECT_EQ(run.link->state.load(), 0);

  run.device->close_input();
  ASSERT_TRUE(run_until(run.ctx, [&] { return run.done.ready(); }));
  EXPECT_TRUE(run.capture.contains(Level::err, "engine stopped: Accept Error", "zq_core::engine"));
  EXPECT_EQ(run.link->state.load(), 2);
  run.cancel.cancel();  // the watcher and the watchdog end with the engine's stop
  // The condition is never true, so this just runs the context for 20 ms and lets the cancelled
  // coroutines finish before the members they use are destroyed.
  run_until(
      run.ctx, [] { return false; }, std::chrono::milliseconds(20));
}

TEST(EngineMain, AStopEndsItQuietlyAndWithoutSitesNoDirectLines) {
  EngineRun run;
  // The entry ":" alone gives no usable site, so the engine starts without a direct line.
  run.start("direct=:\n");
  ASSERT_TRUE(
      run_until(run.ctx, [&] { return run.capture.contains(Level::info, "engine: started"); }));
  EXPECT_EQ(run.engine_lines(),
            (std::vector<std::string>{"carrier: openssl", "engine: started, mtu 1500"}));
  run.cancel.cancel();
  ASSERT_TRUE(run_until(run.ctx, [&] { return run.done.ready(); }));
  EXPECT_FALSE(run.capture.contains(Level::err, "engine stopped"));
  EXPECT_EQ(run.link->state.load(), 2);
}

// Packets of protocols the stack leaves to the engine (ICMP here) and bytes that are no IP
// packet are dropped: no flow starts, nothing is answered, and the loop takes the next flow.
TEST(EngineMain, TheAcceptLoopDropsPacketsOfOtherProtocols) {
  EngineRun run;
  run.start("");
  ASSERT_TRUE(
      run_until(run.ctx, [&] { return run.capture.contains(Level::info, "engine: started"); }));
  const Bytes icmp_echo = {0x45, 0, 0,  28, 0, 0, 0x40, 0, 64,   1,    0, 0, 10, 0,
                           0,    2, 10, 0,  0, 1, 8,    0, 0xf7, 0xff, 0, 0, 0,  0};
  run.device->inject(icmp_echo);
  // The upper half of 0x55 is 5, where an IP packet has its version, 4 or 6.
  run.device->inject({0x55, 1, 2, 3});
  // A dropped packet gives no event to wait for, so the context runs for a fixed 50 ms before the
  // counters are read.
  run_until(
      run.ctx, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(run.link->tcp.load(), 0u);
  EXPECT_EQ(run.link->udp.load(), 0u);
  EXPECT_EQ(run.device->written_count(), 0u);
  EXPECT_FALSE(run.done.ready());

  // The SYN comes after the dropped packets, so a TCP count of 1 shows that the accept loop is
  // still running.
  rivlet::test::TcpPeer app(socket_address("10.0.0.2", 40000), socket_address("10.0.0.1", 80));
  run.device->inject(app.syn());
  ASSERT_TRUE(run_until(run.ctx, [&] { return run.link->tcp.load() == 1; }));
  run.cancel.cancel();
  ASSERT_TRUE(run_until(run.ctx, [&] { return run.done.ready(); }));
  EXPECT_FALSE(run.capture.contains(Level::err, "engine stopped"));
}

TEST(EngineMain, WithoutATlsConfigurationItEndsAtOnce) {
  EngineRun run;
  EngineEnvironment env;
  env.build_tls = [] { return Result<tunnel::TlsClientConfig>(other_error("no roots")); };
  // Nothing is cancelled here: the failed configuration alone ends the engine. The carrier line is
  // missing because the engine ends before it would be logged.
  run.start("", env);
  ASSERT_TRUE(run_until(run.ctx, [&] { return run.done.ready(); }));
  EXPECT_TRUE(run.capture.contains(Level::err, "engine stopped: no roots"));
  EXPECT_FALSE(run.capture.contains(Level::info, "carrier:"));
  EXPECT_EQ(run.link->state.load(), 2);
}

}  // namespace
}  // namespace zq::core
