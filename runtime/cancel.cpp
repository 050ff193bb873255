/*
 * Implements the token as a tree of shared states, each with a flag, its waiters and weak links to
 * its children. Cancelling sets the flag and wakes the waiters under the lock, then moves down the
 * tree. Code that adds a waiter or child checks the flag under that same lock, so it cannot slip
 * in unnoticed.
 */
#include "runtime/cancel.hpp"

namespace zq::rt {

struct CancellationToken::State {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  detail::WaitList waiters;                    // guarded by mu
  std::vector<std::weak_ptr<State>> children;  // guarded by mu

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      // Only the first call gets past this line, so the waiters and children are handled once.
      if (cancelled.exchange(true)) return;
      waiters.wake_all();
      kids.swap(children);
    }
    // Children are cancelled outside our lock, so no two token locks are ever nested.
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->cancel();
  }
};

CancellationToken::CancellationToken() : st_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { st_->cancel(); }

bool CancellationToken::is_cancelled() const { return st_->cancelled.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  co_await detail::wait_until<std::monostate>(st_, &State::waiters,
                                              [](State& s) -> std::optional<std::monostate> {
                                                if (s.cancelled.load()) return std::monostate{};
                                                return std::nullopt;
                                              });
}

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lk(st_->mu);
    if (!st_->cancelled.load()) {
      // Dropped children leave expired links behind; pruning here keeps the list of a long-lived
      // parent from growing.
      std::erase_if(st_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      st_->children.push_back(kid);
      return CancellationToken(kid);
    }
  }
  // A cancelled parent has already given up its list and would not reach this child. No lock is
  // needed, as nobody else has `kid` yet.
  kid->cancelled.store(true);
  return CancellationToken(kid);
}

std::optional<std::monostate> CancellationToken::Source::try_take() {
  if (static_cast<State*>(st_.get())->cancelled.load()) return std::monostate{};
  return std::nullopt;
}

void CancellationToken::Source::subscribe(detail::WaitNode& node) {
  auto* s = static_cast<State*>(st_.get());
  std::lock_guard lk(s->mu);
  // Checked under the lock, because a node queued after wake_all() would wait for a wake-up that
  // never comes.
  if (s->cancelled.load())
    node.op->fire();
  else
    s->waiters.push_back(node);
}

void CancellationToken::Source::unsubscribe(detail::WaitNode& node) {
  auto* s = static_cast<State*>(st_.get());
  std::lock_guard lk(s->mu);
  s->waiters.remove(node);
}

}  // namespace zq::rt
