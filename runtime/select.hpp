#pragma once
// A multi-way wait over several sources that takes from exactly one of them.
//
//   auto r = co_await rt::select(rt::SelectOrder::Random, token.source(), rx.source());
//   switch (r.index()) { case 0: ...cancelled...; case 1: auto& item = std::get<1>(r); ... }
//
// A source is a small value with
//   using value_type = ...;
//   std::optional<value_type> try_take();      // non-blocking; consumes only on success
//   void subscribe(detail::WaitNode& node);    // fire node.op when it may be ready (at once if it
//   is) void unsubscribe(detail::WaitNode& node);
// Sources in this folder: CancellationToken::source, Notify::source, Receiver<T>::source,
// Sender<T>::send_source, Deadline, Interval::source, TaskSet<T>::source.
//
// Each pass tries the sources in turn, starting at a random one (SelectOrder::Random, so that
// none can starve the others) or always at the first (SelectOrder::Biased: the order given is
// the priority). Only the source whose result is returned is consumed, so a select that is
// cancelled, or that returns one branch, never loses an item of another; this is why multi-way
// waits over channels use select rather than `||`. Cancelled while waiting: throws
// operation_aborted. Sources are held by value inside the select.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/random.hpp"
#include "runtime/wait.hpp"

namespace zq::rt {

enum class SelectOrder { Random, Biased };

namespace detail {

template <class Result, std::size_t I, class Tuple>
bool select_try_one(Tuple& sources, std::optional<Result>& out) {
  if (auto v = std::get<I>(sources).try_take()) {
    out.emplace(std::in_place_index<I>, std::move(*v));
    return true;
  }
  return false;
}

template <class Result, class Tuple, std::size_t... I>
std::optional<Result> select_try_at(Tuple& sources, std::size_t index, std::index_sequence<I...>) {
  std::optional<Result> out;
  ((index == I && select_try_one<Result, I>(sources, out)), ...);
  return out;
}

}  // namespace detail

template <class... Sources>
boost::asio::awaitable<std::variant<typename Sources::value_type...>> select(SelectOrder order,
                                                                             Sources... sources) {
  using Result = std::variant<typename Sources::value_type...>;
  constexpr std::size_t N = sizeof...(Sources);
  static_assert(N > 0);
  using Seq = std::index_sequence_for<Sources...>;
  std::tuple<Sources...> src(std::move(sources)...);
  std::shared_ptr<detail::Gate> gate;

  for (;;) {
    const std::size_t start = order == SelectOrder::Random ? thread_rng().below(N) : 0;
    for (std::size_t k = 0; k < N; ++k) {
      if (auto r = detail::select_try_at<Result>(src, (start + k) % N, Seq{}))
        co_return std::move(*r);
    }
    auto ex = co_await boost::asio::this_coro::executor;
    if (!gate) gate = detail::gate_for(ex);
    auto op = std::make_shared<detail::WaitOp>(ex, gate);
    std::array<detail::WaitNode, N> nodes;
    for (auto& n : nodes) n.op = op;
    std::apply(
        [&](auto&... s) {
          std::size_t i = 0;
          (s.subscribe(nodes[i++]), ...);
        },
        src);
    detail::ScopeExit unsubscribe([&] {
      std::apply(
          [&](auto&... s) {
            std::size_t i = 0;
            (s.unsubscribe(nodes[i++]), ...);
          },
          src);
    });
    co_await op->wait();
    co_await detail::throw_if_cancelled();
  }
}

}  // namespace zq::rt
