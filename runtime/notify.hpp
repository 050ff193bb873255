#pragma once
// A one-permit wake-up signal.
//
// notify() wakes one waiting task; when none waits it stores one permit, and the next wait
// returns at once. Several notifies while nobody waits leave one permit. Thread-safe; notify() may
// be called from any thread, including plain OS threads.

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait.hpp"

namespace zq::rt {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  // Waits for a notification, consuming the stored permit if there is one. A cancelled wait
  // consumes nothing (on a strand also when it was woken in the same instant; see channel.hpp).
  boost::asio::awaitable<void> notified();
  // Takes the stored permit without waiting.
  bool try_take();

  // Branch of rt::select: ready when a permit is stored; taking it consumes the permit.
  class Source {
   public:
    using value_type = std::monostate;
    std::optional<value_type> try_take();
    void subscribe(detail::WaitNode& node);
    void unsubscribe(detail::WaitNode& node);

   private:
    friend class Notify;
    explicit Source(std::shared_ptr<void> st) : st_(std::move(st)) {}
    std::shared_ptr<void> st_;
  };
  Source source() const { return Source(st_); }

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace zq::rt
