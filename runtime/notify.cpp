#include "runtime/notify.hpp"

namespace zq::rt {

struct Notify::State {
  std::mutex mu;
  bool permit = false;       // guarded by mu
  detail::WaitList waiters;  // guarded by mu

  bool take_locked() {
    if (!permit) return false;
    permit = false;
    return true;
  }
};

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify() {
  std::lock_guard lk(st_->mu);
  st_->permit = true;
  // Every waiter re-checks and exactly one takes the permit. Waking only one would strand the
  // permit when that one is a select that takes another branch instead.
  st_->waiters.wake_all();
}

bool Notify::try_take() {
  std::lock_guard lk(st_->mu);
  return st_->take_locked();
}

boost::asio::awaitable<void> Notify::notified() {
  co_await detail::wait_until<std::monostate>(st_, &State::waiters,
                                              [](State& s) -> std::optional<std::monostate> {
                                                if (s.take_locked()) return std::monostate{};
                                                return std::nullopt;
                                              });
}

std::optional<std::monostate> Notify::Source::try_take() {
  auto* s = static_cast<State*>(st_.get());
  std::lock_guard lk(s->mu);
  if (s->take_locked()) return std::monostate{};
  return std::nullopt;
}

void Notify::Source::subscribe(detail::WaitNode& node) {
  auto* s = static_cast<State*>(st_.get());
  std::lock_guard lk(s->mu);
  if (s->permit)
    node.op->fire();
  else
    s->waiters.push_back(node);
}

void Notify::Source::unsubscribe(detail::WaitNode& node) {
  auto* s = static_cast<State*>(st_.get());
  std::lock_guard lk(s->mu);
  s->waiters.remove(node);
}

}  // namespace zq::rt
