#pragma once
// Runs a coroutine on a strand of its own and waits for it.
//
// Asio's awaitable operators (`||`, `&&`, and so rt::with_timeout) start their branches on the
// current executor and cancel the loser through its cancellation slot; on a multi-threaded
// io_context without a strand the branches run on different threads and race on that slot.
// Operations that use them internally hop onto their own strand first.
//
// The caller's cancellation (a deadline around the call, an aborted task) reaches `op` on its
// strand, so a caller that gives up gets its answer as soon as `op` has unwound. Boost 1.81's
// co_spawn must not carry it there: it forwards a cancellation to the other executor with a raw
// pointer into the caller's slot, which dangles once `op` finishes before the forwarded call runs
// (see runtime/README.md). The hop therefore never gives co_spawn the caller's slot; a handler of
// its own in that slot holds the link by reference count and emits on `op`'s strand, and only
// while `op` still runs.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

namespace detail {

// What the caller's side and `op`'s strand share. Both fields are touched on that strand only.
struct StrandLink {
  boost::asio::cancellation_signal signal;  // the slot `op` was started with
  bool finished = false;                    // `op` has ended: nothing may be emitted any more
};

}  // namespace detail

template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto link = std::make_shared<detail::StrandLink>();
  auto wrapped = [](asio::awaitable<T> inner,
                    std::shared_ptr<detail::StrandLink> link) -> asio::awaitable<std::optional<T>> {
    // Set when this frame goes, on the strand, however `inner` ended.
    struct Finished {
      std::shared_ptr<detail::StrandLink> link;
      ~Finished() { link->finished = true; }
    } finished{std::move(link)};
    co_return std::optional<T>(co_await std::move(inner));
  };
  auto strand = asio::make_strand(co_await asio::this_coro::executor);

  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([link, strand](asio::cancellation_type type) {
      asio::post(strand, [link, type] {
        if (!link->finished) link->signal.emit(type);
      });
    });
  }
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{caller};

  auto result = co_await asio::co_spawn(
      strand, wrapped(std::move(op), link),
      asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable));
  co_return std::move(*result);
}

}  // namespace zq::tunnel
