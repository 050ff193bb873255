#include "runtime/spin_mutex.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zq::rt {
namespace {

// Sections that threads contend for stay exclusive, whether the lockers get the lock while
// spinning or only after sleeping.
TEST(SpinMutex, KeepsSectionsExclusive) {
  SpinMutex mu;
  long counter = 0;  // guarded by mu; a lost update shows as a short total
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard lk(mu);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        // Now and then a section outlasts the spin, so waiters go to sleep too.
        if (t == 0 && i % 5000 == 0) std::this_thread::sleep_for(SpinMutex::SPIN * 5);
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_FALSE(overlapped);
}

TEST(SpinMutex, TryLockFailsWhileHeld) {
  SpinMutex mu;
  ASSERT_TRUE(mu.try_lock());
  std::thread([&] { EXPECT_FALSE(mu.try_lock()); }).join();
  mu.unlock();
  std::thread([&] {
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
  }).join();
}

}  // namespace
}  // namespace zq::rt
