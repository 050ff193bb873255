#pragma once
// A counting semaphore with 64-bit permits, acquire-many and close.
//
// Fair: waiters are served strictly in arrival order, so a waiter that asks for many permits is
// not overtaken by later, smaller ones (and try_acquire fails while anyone waits). Thread-safe;
// add() and close() may be called from any thread.
//
// Permits are handed out as a `Permit`, which gives them back when destroyed unless forget() was
// called. That makes acquiring safe to cancel: permits granted to a waiter whose result is
// dropped (for instance as the losing branch of `||`) return to the semaphore.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait.hpp"

namespace zq::rt {

class Semaphore {
  struct State;

 public:
  explicit Semaphore(std::uint64_t permits = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : st_(std::move(other.st_)), count_(other.count_) {
      other.count_ = 0;
    }
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    std::uint64_t count() const { return count_; }
    // Keeps the permits taken: they are not given back.
    void forget() {
      count_ = 0;
      st_.reset();
    }
    // Gives the permits back now.
    void release();

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> st, std::uint64_t n) : st_(std::move(st)), count_(n) {}
    std::shared_ptr<State> st_;
    std::uint64_t count_ = 0;
  };

  // Waits until n permits can be taken (behind every earlier waiter). std::nullopt once the
  // semaphore is closed, also for waiters already queued. Cancelling the wait takes nothing.
  boost::asio::awaitable<std::optional<Permit>> acquire(std::uint64_t n);
  // Takes n permits if they are there and nobody waits; std::nullopt otherwise or when closed.
  std::optional<Permit> try_acquire(std::uint64_t n);
  // Adds n permits (saturating at 2^64-1) and serves waiters in order.
  void add(std::uint64_t n);
  // Fails every waiter and every later acquire. Permits can still be added and read.
  void close();
  bool is_closed() const;
  std::uint64_t available() const;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zq::rt
