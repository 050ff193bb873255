#pragma once
// A set of spawned tasks whose results are taken in the order the tasks finish.
//
// Every task runs on its own strand of the set's executor, so tasks run in parallel on a
// multi-thread context while each one is serialised with its own cancellation. spawn(), the
// join functions, abort_all() and size() may be called from any thread; results are taken by
// one owner.
//
// abort_all() asks every running task to stop (terminal cancellation: its current wait throws
// operation_aborted); tasks end on their own, and their outcomes are still joined (cancelled()).
// shutdown() aborts and then waits until every task has ended, dropping the outcomes, so a set
// ends empty. Destroying the set aborts whatever still runs; those tasks finish detached.
// A task whose context is destroyed before it ends counts as ended (cancelled).

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/wait.hpp"

namespace zq::rt {

// How one task of a TaskSet ended.
template <class T>
class TaskOutcome {
 public:
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::uint64_t id() const { return id_; }
  bool ok() const { return value_.has_value(); }
  // Ended by cancellation (operation_aborted escaped the task, or its context went away).
  bool cancelled() const {
    if (ok()) return false;
    if (!error_) return true;
    try {
      std::rethrow_exception(error_);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
  // The exception that ended the task (null when ok(), or when its context went away).
  std::exception_ptr error() const { return error_; }
  // Precondition: ok().
  value_type& value() { return *value_; }
  const value_type& value() const { return *value_; }

 private:
  template <class>
  friend class TaskSet;
  std::uint64_t id_ = 0;
  std::optional<value_type> value_;
  std::exception_ptr error_;
};

template <class T = void>
class TaskSet {
 public:
  using Outcome = TaskOutcome<T>;

  explicit TaskSet(boost::asio::any_io_executor ex)
      : ex_(std::move(ex)), st_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    try {
      abort_all();
    } catch (...) {
      // Posting the aborts allocates; without memory for them the tasks run on, detached, to
      // their own end.
    }
  }

  // Starts `task` on a new strand; returns its id.
  std::uint64_t spawn(boost::asio::awaitable<T> task) {
    auto strand = boost::asio::make_strand(ex_);
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    std::uint64_t id;
    {
      std::lock_guard lk(st_->mu);
      id = st_->next_id++;
      st_->running.emplace(id, Running{strand, signal});
    }
    boost::asio::co_spawn(
        strand, run(Finisher(st_, id), std::move(task)),
        boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return id;
  }

  // The outcome of the next task to finish; std::nullopt when the set is empty.
  boost::asio::awaitable<std::optional<Outcome>> join_next() {
    auto st = st_;
    co_return co_await detail::wait_until<std::optional<Outcome>>(
        st, &State::waiters, [](State& s) -> std::optional<std::optional<Outcome>> {
          if (!s.done.empty()) {
            std::optional<Outcome> o(std::move(s.done.front()));
            s.done.pop_front();
            return o;
          }
          if (s.running.empty()) return std::optional<Outcome>();
          return std::nullopt;
        });
  }

  std::optional<Outcome> try_join_next() {
    std::lock_guard lk(st_->mu);
    return st_->pop_locked();
  }

  // Requests terminal cancellation of every running task.
  void abort_all() {
    std::lock_guard lk(st_->mu);
    for (auto& [id, r] : st_->running) {
      // Emitted on the task's own strand, and only if the task has not finished meanwhile.
      boost::asio::post(r.strand, [st = st_, id = id, sig = r.signal] {
        {
          std::lock_guard lk(st->mu);
          if (!st->running.count(id)) return;
        }
        sig->emit(boost::asio::cancellation_type::terminal);
      });
    }
  }

  // abort_all(), then waits until every task has ended; outcomes are dropped.
  boost::asio::awaitable<void> shutdown() {
    abort_all();
    // Not `while (co_await join_next()) {}`: g++ 12 spins on a co_await condition with an empty
    // body.
    for (;;) {
      auto o = co_await join_next();
      if (!o) break;
    }
  }

  // Tasks running or finished and not yet joined.
  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->running.size() + st_->done.size();
  }
  bool empty() const { return size() == 0; }

  // Declared ahead so the nested Source can name it (clang looks names up at this point).
 private:
  struct State;

 public:
  // Branch of rt::select: ready when a finished task's outcome is waiting (never merely because
  // the set is empty); taking it removes that outcome.
  class Source {
   public:
    using value_type = Outcome;
    std::optional<value_type> try_take() {
      std::lock_guard lk(st_->mu);
      return st_->pop_locked();
    }
    void subscribe(detail::WaitNode& node) {
      std::lock_guard lk(st_->mu);
      if (!st_->done.empty())
        node.op->fire();
      else
        st_->waiters.push_back(node);
    }
    void unsubscribe(detail::WaitNode& node) {
      std::lock_guard lk(st_->mu);
      st_->waiters.remove(node);
    }

   private:
    friend class TaskSet;
    explicit Source(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };
  Source source() const { return Source(st_); }

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  struct Running {
    Strand strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  struct State {
    mutable std::mutex mu;
    std::uint64_t next_id = 1;                 // guarded by mu
    std::map<std::uint64_t, Running> running;  // guarded by mu
    std::deque<Outcome> done;                  // guarded by mu
    detail::WaitList waiters;                  // guarded by mu

    std::optional<Outcome> pop_locked() {
      if (done.empty()) return std::nullopt;
      std::optional<Outcome> o(std::move(done.front()));
      done.pop_front();
      return o;
    }

    void finish(Outcome o) {
      std::lock_guard lk(mu);
      running.erase(o.id_);
      done.push_back(std::move(o));
      waiters.wake_all();
    }
  };

  // Reports the task's end exactly once. A coroutine parameter, so that it lives in the frame
  // from creation: a frame destroyed with its context, even before it ever ran, still reports
  // the task as ended (cancelled).
  class Finisher {
   public:
    Finisher(std::shared_ptr<State> st, std::uint64_t id) : st_(std::move(st)), id_(id) {}
    Finisher(Finisher&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) {}
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    Finisher& operator=(Finisher&&) = delete;
    ~Finisher() {
      if (st_) finish(Outcome());
    }
    void finish(Outcome o) {
      o.id_ = id_;
      auto st = std::move(st_);
      st->finish(std::move(o));
    }

   private:
    std::shared_ptr<State> st_;
    std::uint64_t id_;
  };

  static boost::asio::awaitable<void> run(Finisher fin, boost::asio::awaitable<T> task) {
    Outcome o;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        o.value_.emplace();
      } else {
        o.value_.emplace(co_await std::move(task));
      }
    } catch (...) {
      o.error_ = std::current_exception();
    }
    fin.finish(std::move(o));
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace zq::rt
