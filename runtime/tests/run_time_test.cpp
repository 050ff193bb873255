#include "runtime/run_time.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "runtime/channel.hpp"
#include "runtime/notify.hpp"

namespace zq::rt {
namespace {

namespace asio = boost::asio;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(RunTime, RunsTasksOnNamedThreadsAndBlockingWorkOnThePool) {
  RunTime rt({.name = "zq-core", .threads = 2, .blocking_threads = 1});
  std::promise<std::pair<std::string, int>> result;
  auto task = [&]() -> asio::awaitable<void> {  // named: the coroutine refers to its captures
    int v = co_await rt.run_blocking([] { return 41 + 1; });
    co_await rt.run_blocking([] {});
    result.set_value({thread_name(), v});
  };
  rt.spawn(task());
  auto [name, v] = result.get_future().get();
  EXPECT_EQ(name, "zq-core");
  EXPECT_EQ(v, 42);
  rt.shutdown();
  EXPECT_TRUE(rt.is_shut_down());
}

TEST(RunTime, ShutdownDropsWaitingTasksAndTheirChannelEnds) {
  // A task blocked on a channel owns the receiving end; shutdown destroys it, and an OS thread
  // blocked in a send wakes and fails, as the adapter reader does when the engine stops.
  RunTime rt({.threads = 2});
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), SendStatus::Sent);
  Notify never;
  std::atomic<bool> holding{false};
  rt.spawn([](Receiver<int> rx, Notify& n, std::atomic<bool>& holding) -> asio::awaitable<void> {
    holding = true;
    co_await n.notified();
    (void)rx;
  }(std::move(rx), never, holding));
  while (!holding) std::this_thread::yield();
  std::promise<bool> sent;
  std::thread reader([&, tx = tx]() mutable { sent.set_value(tx.blocking_send(1)); });
  rt.shutdown();
  EXPECT_FALSE(sent.get_future().get());
  reader.join();
}

TEST(RunTime, ShutdownFromItsOwnThreadDoesNotDeadlock) {
  auto rt = std::make_unique<RunTime>(RunTime::Options{.threads = 2, .blocking_threads = 1});
  // A task that never ends owns the receiving end; the teardown destroys it.
  auto [tx, rx] = make_channel<int>(1);
  Notify never;
  rt->spawn([](Receiver<int> rx, Notify& n) -> asio::awaitable<void> {
    co_await n.notified();
    (void)rx;
  }(std::move(rx), never));
  std::promise<void> returned;
  auto task = [&]() -> asio::awaitable<void> {
    rt->shutdown();
    returned.set_value();
    co_return;
  };
  rt->spawn(task());
  returned.get_future().get();
  EXPECT_TRUE(rt->is_shut_down());
  // Destroyed from another thread, the run time waits for the teardown it handed off.
  rt.reset();
  EXPECT_TRUE(tx.is_closed());
}

TEST(RunTime, ATaskStillRunningAtShutdownIsEndedWhenItAsksForAnExecutor) {
  // The task is inside a handler when shutdown begins, then asks for an executor to start more
  // work on (as an accept loop does): it ends as if cancelled instead of reading a freed context.
  auto rt = std::make_unique<RunTime>(RunTime::Options{.threads = 1});
  std::promise<void> inside;
  std::atomic<bool> stopped{false};
  std::promise<bool> aborted;
  auto task = [&]() -> asio::awaitable<void> {
    inside.set_value();
    while (!stopped) std::this_thread::yield();
    try {
      (void)rt->executor();
      aborted.set_value(false);
    } catch (const boost::system::system_error& e) {
      aborted.set_value(e.code() == asio::error::operation_aborted);
    }
    co_return;
  };
  rt->spawn(task());
  inside.get_future().get();
  std::thread stopper([&] { rt->shutdown(); });
  while (!rt->is_shut_down()) std::this_thread::yield();
  stopped = true;
  EXPECT_TRUE(aborted.get_future().get());
  stopper.join();
  EXPECT_THROW(rt->make_strand(), boost::system::system_error);
}

TEST(RunTime, SpawnRacingAShutdownFromAnOwnThreadRunsOrDropsTheTask) {
  auto rt = std::make_unique<RunTime>(RunTime::Options{.threads = 2});
  std::thread spawner([&] {
    while (!rt->is_shut_down()) rt->spawn([]() -> asio::awaitable<void> { co_return; }());
  });
  auto stop = [&]() -> asio::awaitable<void> {
    rt->shutdown();
    co_return;
  };
  rt->spawn(stop());
  spawner.join();
  rt.reset();
}

TEST(RunTime, ShutdownDropsWorkStillQueuedForTheBlockingPool) {
  // The pool's one thread is busy until shutdown has stopped the pool, so the second task's work
  // is still queued then; it is destroyed, never run, together with the task that waits for it.
  RunTime rt({.threads = 2, .blocking_threads = 1});
  std::promise<void> busy;
  std::atomic<bool> queued{false};
  auto first = [&]() -> asio::awaitable<void> {
    co_await rt.run_blocking([&] {
      busy.set_value();
      while (!rt.is_shut_down()) std::this_thread::yield();
    });
  };
  auto second = [&]() -> asio::awaitable<void> {
    queued = true;  // the work is queued before this handler returns
    co_await rt.run_blocking([] { ADD_FAILURE() << "blocking work ran after shutdown"; });
  };
  rt.spawn(first());
  busy.get_future().get();
  rt.spawn(second());
  while (!queued) std::this_thread::yield();
  rt.shutdown();
}

TEST(RunWorker, RunsTheContextUntilItRunsOutOfWorkOrIsStopped) {
  asio::io_context ctx;
  int ran = 0;
  for (int i = 0; i < 3; ++i) asio::post(ctx, [&] { ++ran; });
  run_worker(ctx);  // no work guard: returns once the three have run, as run() would
  EXPECT_EQ(ran, 3);

  asio::io_context guarded;
  auto work = asio::make_work_guard(guarded);
  std::thread worker([&] { run_worker(guarded); });
  std::promise<void> posted_from_outside;
  asio::post(guarded, [&] { posted_from_outside.set_value(); });
  posted_from_outside.get_future().get();
  guarded.stop();  // returns while it looks for more work or sleeps
  worker.join();
}

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(RunTime, WorkersLookForMoreWorkOnlyBrieflyThenSleep) {
  // Two tasks hand items back and forth, so both workers run out of work again and again and
  // look for more; once the exchange is over the run time goes idle and must use no CPU time.
  RunTime rt({.threads = 2});
  auto [ping_tx, ping_rx] = make_channel<int>(1);
  auto [pong_tx, pong_rx] = make_channel<int>(1);
  constexpr int ROUNDS = 2000;
  std::promise<int> done;
  rt.spawn([](Receiver<int> rx, Sender<int> tx) -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await rx.receive();
      if (!v) break;
      if (!co_await tx.send(*v + 1)) break;
    }
  }(std::move(ping_rx), std::move(pong_tx)));
  rt.spawn([](Sender<int> tx, Receiver<int> rx, std::promise<int>& done) -> asio::awaitable<void> {
    int v = 0;
    for (int i = 0; i < ROUNDS; ++i) {
      if (!co_await tx.send(v)) break;
      auto r = co_await rx.receive();
      if (!r) break;
      v = *r;
    }
    done.set_value(v);
  }(std::move(ping_tx), std::move(pong_rx), done));
  ASSERT_EQ(done.get_future().get(), ROUNDS);

  // A worker that kept spinning would use the whole window; sleeping ones use next to nothing.
  constexpr auto WINDOW = std::chrono::milliseconds(300);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last look-outs end
  const auto before = process_cpu_time();
  std::this_thread::sleep_for(WINDOW);
  EXPECT_LT(process_cpu_time() - before, WINDOW / 6);
}

}  // namespace
}  // namespace zq::rt
