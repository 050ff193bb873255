#pragma once
// Runs a coroutine on a strand of its own and waits for it.
//
// Asio's awaitable operators (`||`, `&&`, and so rt::with_timeout) start their branches on the
// current executor and cancel the loser through its cancellation slot; on a multi-threaded
// io_context without a strand the branches run on different threads and race on that slot.
// Operations that use them internally hop onto their own strand first.
//
// The hop does not pass the caller's cancellation on: Boost 1.81's co_spawn forwards it to the
// other strand with a pointer that dangles if the coroutine finishes meanwhile. A caller that
// gives up (a time-out around it) therefore waits until `op` ends by itself; every operation run
// this way has bounded waits of its own.

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zq::tunnel {

// The executor under every strand `ex` is wrapped in. A long-lived task's strand of its own is
// made over this one: made over a caller's strand it would queue behind the caller's work (and
// the caller's caller's), and tasks meant to run side by side could not.
inline boost::asio::any_io_executor unstranded(boost::asio::any_io_executor ex) {
  for (;;) {
    if (auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
      ex = s->get_inner_executor();
    } else if (auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> op) {
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto result = co_await boost::asio::co_spawn(
      strand, wrapped(std::move(op)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
  co_return std::move(*result);
}

}  // namespace zq::tunnel
