#include "runtime/run_time.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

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
  std::promise<void> returned;
  auto task = [&]() -> asio::awaitable<void> {
    rt->shutdown();
    returned.set_value();
    co_return;
  };
  rt->spawn(task());
  returned.get_future().get();
  EXPECT_TRUE(rt->is_shut_down());
  rt.reset();
}

}  // namespace
}  // namespace zq::rt
