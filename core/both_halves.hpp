#pragma once
// Runs two halves of a relay at once on the caller's strand: the result is the first error of
// either (the other half is then cancelled), or success once both have ended without one.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/error.hpp"

namespace zq::core {

namespace detail {

// Thrown to make the operator cancel the other half; the error itself waits in the slot.
struct HalfFailed {};

inline boost::asio::awaitable<void> record_failure(boost::asio::awaitable<Status> half,
                                                   std::optional<Error>& first_error) {
  Status s = co_await std::move(half);
  if (s) co_return;
  if (!first_error) first_error = std::move(s).error();
  throw HalfFailed{};
}

}  // namespace detail

inline boost::asio::awaitable<Status> run_both_halves(boost::asio::awaitable<Status> first,
                                                      boost::asio::awaitable<Status> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<Error> first_error;
  try {
    co_await (detail::record_failure(std::move(first), first_error) &&
              detail::record_failure(std::move(second), first_error));
  } catch (...) {
    // A half's failure (alone, or with the other's cancellation); anything else is not ours.
    if (!first_error) throw;
  }
  if (first_error) co_return std::move(*first_error);
  co_return Status{};
}

}  // namespace zq::core
