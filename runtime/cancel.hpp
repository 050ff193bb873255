#pragma once
// A cancellation token: a one-way, shared "stop" flag that tasks can wait on.
//
// Copies share one state (the engine hands clones to the tasks it starts). Thread-safe.
// cancel() wakes every waiter, now and later; it cannot be undone. A child token is cancelled
// with its parent (and its parent's ancestors) but cancelling the child leaves the parent alone.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait.hpp"

namespace zq::rt {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it already is). A cancelled wait throws
  // operation_aborted and changes nothing.
  boost::asio::awaitable<void> cancelled() const;
  // A new token that is cancelled when this one is (at once if this one already is).
  CancellationToken child() const;

  // Branch of rt::select: ready once cancelled; taking it changes nothing.
  class Source {
   public:
    using value_type = std::monostate;
    std::optional<value_type> try_take();
    void subscribe(detail::WaitNode& node);
    void unsubscribe(detail::WaitNode& node);

   private:
    friend class CancellationToken;
    explicit Source(std::shared_ptr<void> st) : st_(std::move(st)) {}
    std::shared_ptr<void> st_;
  };
  Source source() const { return Source(st_); }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace zq::rt
