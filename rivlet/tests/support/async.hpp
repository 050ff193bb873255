/*
 * Starts a coroutine on an io_context and keeps its value in a slot shared with the returned Task,
 * which fills only while the context runs.
 */
#pragma once
// Runs coroutines on a test's io_context and keeps their results.

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace rivlet::test {

template <class T>
struct Task {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  bool done() const { return result->has_value(); }
  T& get() { return **result; }
};

template <class T>
Task<T> spawn(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
  Task<T> t;
  // The lambda captures nothing: slot and operation go in as parameters, which the coroutine frame
  // keeps after the closure is gone.
  boost::asio::co_spawn(
      ctx,
      [](std::shared_ptr<std::optional<T>> out, boost::asio::awaitable<T> op) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(op));
      }(t.result, std::move(op)),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  return t;
}

}  // namespace rivlet::test
