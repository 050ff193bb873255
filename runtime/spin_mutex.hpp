#pragma once
// A mutex for short sections that threads of one run time contend for: a locker that finds it
// held keeps trying for a few microseconds before it sleeps in the kernel. On the packet path a
// futex sleep and the wake-up that ends it cost several times the section they wait for.
// Lockable (std::unique_lock, std::lock_guard); not recursive.

#include <chrono>
#include <mutex>

namespace zq::rt {

// A pause between two looks at something another core is about to change.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class SpinMutex {
 public:
  // How long a locker keeps trying before it sleeps.
  static constexpr std::chrono::microseconds SPIN{10};

  void lock() {
    if (m_.try_lock()) return;
    const auto until = std::chrono::steady_clock::now() + SPIN;
    do {
      for (int i = 0; i < 16; ++i) cpu_relax();
      if (m_.try_lock()) return;
    } while (std::chrono::steady_clock::now() < until);
    m_.lock();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::mutex m_;
};

}  // namespace zq::rt
