#pragma once
// Test helpers: run a coroutine on an io_context and look at how it ended (`start`), keep the
// result of one that a test steps through by hand (`spawn`), or run one to its end (`run_async`).

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace zq::rt::testing {

template <class T>
struct Outcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;

  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

template <class T, class Exec>
std::shared_ptr<Outcome<T>> start(Exec ex, boost::asio::awaitable<T> task,
                                  boost::asio::cancellation_signal* cancel = nullptr) {
  auto out = std::make_shared<Outcome<T>>();
  auto body = [](std::shared_ptr<Outcome<T>> o,
                 boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        o->value.emplace();
      } else {
        o->value.emplace(co_await std::move(t));
      }
    } catch (...) {
      o->error = std::current_exception();
    }
    o->done = true;
  };
  if (cancel) {
    boost::asio::co_spawn(
        ex, body(out, std::move(task)),
        boost::asio::bind_cancellation_slot(cancel->slot(), [](std::exception_ptr) {}));
  } else {
    boost::asio::co_spawn(ex, body(out, std::move(task)), [](std::exception_ptr) {});
  }
  return out;
}

// The result of a coroutine spawned on a context that the test runs by hand. An exception that
// escapes the coroutine is rethrown from the context's run.
template <class T>
struct Pending {
  std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
  bool ready() const { return value->has_value(); }
  T& operator*() const { return **value; }
  T* operator->() const { return &**value; }
};

namespace detail {
template <class T, class Where>
Pending<T> spawn_pending(Where& where, boost::asio::awaitable<T> op) {
  Pending<T> p;
  boost::asio::co_spawn(
      where,
      [](boost::asio::awaitable<T> op,
         std::shared_ptr<std::optional<T>> out) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(op));
      }(std::move(op), p.value),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  return p;
}
}  // namespace detail

template <class T>
Pending<T> spawn(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
  return detail::spawn_pending(ctx, std::move(op));
}

template <class T>
Pending<T> spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
  return detail::spawn_pending(ex, std::move(op));
}

// Runs one coroutine to its end on a fresh io_context and returns its value (or rethrows).
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace zq::rt::testing
