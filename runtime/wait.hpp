#pragma once
// The one way every primitive of this folder parks a coroutine.
//
// Read this first. A waiting coroutine never hands its continuation to a primitive directly.
// It makes a `WaitOp` (one wake-up, used once), links a `WaitNode` that points at it into the
// primitive's `WaitList` under the primitive's mutex, and awaits the op. A primitive whose state
// changed fires the nodes of its list; firing only *posts* the continuation to the waiter's
// executor, so no user code ever runs under a primitive's lock. The woken coroutine then retries
// its non-blocking operation (take an item, take a permit ...). Because a wake-up carries no
// value, cancelling a wait never loses one: the item stays where it was.
//
// Armed ops are also registered with a per-execution-context `Gate` that outlives the context.
// When the context shuts down (io_context destroyed), the gate destroys every armed continuation
// (as Asio does with its own pending operations) and later wake-ups from other threads see a
// closed gate instead of posting into a dead context.
//
// Lock order: a primitive's mutex, then a mutex of the gate. The gate never calls back into a
// primitive while holding one of its own.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace zq::rt::detail {

namespace asio = boost::asio;

class WaitOp;

// Armed waits of one execution context. Shared by the context's service and every op armed on it.
// The armed ops are spread over a few shards, each with its own mutex: an op is armed on one
// thread and fired on another, and one mutex for the whole context made every such pair contend
// with every other.
class Gate {
 public:
  // Destroys every armed continuation. Called once, when the execution context shuts down.
  void shutdown();
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend class WaitOp;
  struct alignas(64) Shard {
    std::mutex mu;
    WaitOp* armed = nullptr;  // intrusive list of armed ops, guarded by mu
  };
  static constexpr std::size_t SHARDS = 8;
  Shard& shard_for(const void* op) {
    return shards_[(reinterpret_cast<std::uintptr_t>(op) >> 6) % SHARDS];
  }

  // Set before the shards are swept; read under a shard's mutex by arm().
  std::atomic<bool> closed_{false};
  std::array<Shard, SHARDS> shards_;
};

// The gate of the execution context behind `ex` (created on first use). Each thread remembers the
// last context it asked about, so the service registry (and its lock) is seldom consulted.
std::shared_ptr<Gate> gate_for(const asio::any_io_executor& ex);

// One wake-up for one coroutine. Thread-safe: fire() may be called from any thread while the
// owner awaits wait(). wait() may be called at most once.
class WaitOp : public std::enable_shared_from_this<WaitOp> {
 public:
  WaitOp(asio::any_io_executor ex, std::shared_ptr<Gate> gate)
      : ex_(std::move(ex)), gate_(std::move(gate)), shard_(&gate_->shard_for(this)) {}
  WaitOp(const WaitOp&) = delete;
  WaitOp& operator=(const WaitOp&) = delete;

  const asio::any_io_executor& executor() const { return ex_; }

  // Wakes the op. Returns true if this call woke it, false if it was already woken, cancelled or
  // abandoned. Never runs the continuation inline: it is posted to the waiter's executor.
  bool fire();

  // Completes once fire() has been called (at once if it already was). Throws
  // boost::system::system_error(operation_aborted) when the awaiting operation is cancelled.
  asio::awaitable<void> wait();

 private:
  enum class State { Idle, Fired, Armed, Done, Abandoned };
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  void arm(Handler handler);
  void cancel();
  // Both with shard_->mu held.
  void unlink_locked();
  Handler take_handler_locked();
  void complete_locked(boost::system::error_code ec);

  friend class Gate;
  asio::any_io_executor ex_;
  std::shared_ptr<Gate> gate_;
  Gate::Shard* const shard_;  // of gate_, chosen by this op's address
  // Guarded by shard_->mu:
  State state_ = State::Idle;
  // optional<>: Boost 1.81's any_completion_handler move-assignment recurses, so it is only ever
  // move-constructed (emplace) and taken out.
  std::optional<Handler> handler_;
  asio::any_io_executor work_;  // keeps the context's run() going while armed
  WaitOp* prev_ = nullptr;
  WaitOp* next_ = nullptr;
};

// A waiter's entry in a primitive's list. Lives in the waiting coroutine's frame; all fields are
// guarded by the mutex of the primitive whose list it is in.
struct WaitNode {
  std::shared_ptr<WaitOp> op;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  std::uint64_t amount = 0;  // for the semaphore: permits asked for
  bool granted = false;      // for the semaphore: permits handed over to this waiter
};

// FIFO of waiters. Not synchronised: the owning primitive's mutex guards it.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }
  void push_back(WaitNode& node);
  void push_front(WaitNode& node);
  void remove(WaitNode& node);  // no-op if not linked
  // Fires and unlinks every node.
  void wake_all();
  // Fires and unlinks nodes from the front until one of them actually wakes (skipping ops that
  // were cancelled meanwhile). Returns false if none did.
  bool wake_one();

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Calls a function on scope exit (also when a suspended coroutine frame is destroyed).
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

// Throws operation_aborted if cancellation of the calling coroutine was requested. Called after a
// wake-up and before taking anything: a waiter that was woken but lost a race (the other side of
// `||` finished first and cancelled it before it ran) then leaves the item where it was. On a
// strand this closes the race completely, since the cancel and the resumption are serialised.
inline asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// The common waiting loop: under st->mu, `attempt(*st)` either produces a result (returned) or
// std::nullopt, in which case the caller is linked into `st->*list` and sleeps until fired, then
// tries again. A waiter that was woken and still finds nothing waits again at the head of the
// list: it keeps its turn (a channel's room may come in parts that it does not fit yet). `attempt`
// runs with the lock held and must not block or destroy user values. Cancellation while asleep
// throws operation_aborted and leaves the state untouched.
template <class R, class State, class Attempt>
asio::awaitable<R> wait_until(std::shared_ptr<State> st, WaitList State::*list, Attempt attempt) {
  std::shared_ptr<Gate> gate;
  for (bool woken = false;; woken = true) {
    {
      std::lock_guard lk(st->mu);
      if (std::optional<R> r = attempt(*st)) co_return std::move(*r);
    }
    auto ex = co_await asio::this_coro::executor;
    if (!gate) gate = gate_for(ex);
    WaitNode node;
    node.op = std::make_shared<WaitOp>(ex, gate);
    {
      std::lock_guard lk(st->mu);
      if (std::optional<R> r = attempt(*st)) co_return std::move(*r);
      if (woken)
        ((*st).*list).push_front(node);
      else
        ((*st).*list).push_back(node);
    }
    ScopeExit unlink([&] {
      std::lock_guard lk(st->mu);
      ((*st).*list).remove(node);
    });
    co_await node.op->wait();
    co_await throw_if_cancelled();
  }
}

}  // namespace zq::rt::detail
