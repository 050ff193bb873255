#pragma once
// Test helper: run a coroutine on an io_context and look at how it ended.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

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
    boost::asio::co_spawn(ex, body(out, std::move(task)),
                          boost::asio::bind_cancellation_slot(cancel->slot(), [](std::exception_ptr) {}));
  } else {
    boost::asio::co_spawn(ex, body(out, std::move(task)), [](std::exception_ptr) {});
  }
  return out;
}

}  // namespace zq::rt::testing
