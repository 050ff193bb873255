#include "runtime/semaphore.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>

namespace zq::rt {

struct Semaphore::State {
  std::mutex mu;
  std::uint64_t available = 0;  // guarded by mu
  bool closed = false;          // guarded by mu
  detail::WaitList waiters;     // guarded by mu; node.amount = permits asked for

  void add_locked(std::uint64_t n) {
    available = n > std::numeric_limits<std::uint64_t>::max() - available
                    ? std::numeric_limits<std::uint64_t>::max()
                    : available + n;
    grant_locked();
  }

  // Hands permits to waiters from the front while the front one can be served in full.
  void grant_locked() {
    while (detail::WaitNode* head = waiters.front()) {
      if (closed || available < head->amount) return;
      waiters.remove(*head);
      // A waiter cancelled meanwhile does not fire; it gets nothing and the next one is tried.
      if (head->op->fire()) {
        head->granted = true;
        available -= head->amount;
      }
    }
  }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    st_ = std::move(other.st_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (st_ && count_ > 0) {
    std::lock_guard lk(st_->mu);
    st_->add_locked(count_);
  }
  count_ = 0;
  st_.reset();
}

Semaphore::Semaphore(std::uint64_t permits) : st_(std::make_shared<State>()) {
  st_->available = permits;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::uint64_t n) {
  std::lock_guard lk(st_->mu);
  if (st_->closed || !st_->waiters.empty() || st_->available < n) return std::nullopt;
  st_->available -= n;
  return Permit(st_, n);
}

boost::asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire(std::uint64_t n) {
  auto st = st_;
  if (n == 0) {
    std::lock_guard lk(st->mu);
    if (st->closed) co_return std::nullopt;
    co_return Permit(st, 0);
  }
  if (auto p = try_acquire(n)) co_return p;

  auto ex = co_await boost::asio::this_coro::executor;
  detail::WaitNode node;
  node.op = std::make_shared<detail::WaitOp>(ex, detail::gate_for(ex));
  node.amount = n;
  bool consumed = false;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) co_return std::nullopt;
    if (st->waiters.empty() && st->available >= n) {
      st->available -= n;
      co_return Permit(st, n);
    }
    st->waiters.push_back(node);
  }
  // Runs on every way out, including destruction of the suspended frame.
  detail::ScopeExit cleanup([&] {
    std::lock_guard lk(st->mu);
    if (node.linked) {
      // Leaving from the front may let the waiters behind us through.
      st->waiters.remove(node);
      st->grant_locked();
    } else if (node.granted && !consumed) {
      st->add_locked(node.amount);
    }
  });
  co_await node.op->wait();
  std::lock_guard lk(st->mu);
  if (node.granted) {
    consumed = true;
    co_return Permit(st, n);
  }
  co_return std::nullopt;  // woken by close()
}

void Semaphore::add(std::uint64_t n) {
  std::lock_guard lk(st_->mu);
  st_->add_locked(n);
}

void Semaphore::close() {
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  st_->waiters.wake_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed;
}

std::uint64_t Semaphore::available() const {
  std::lock_guard lk(st_->mu);
  return st_->available;
}

}  // namespace zq::rt
