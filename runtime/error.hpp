#pragma once
// Errors are values: a kind that callers branch on and the text users and logs see.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace zq {

enum class ErrorKind {
  InvalidInput,
  NotConnected,
  TimedOut,
  BrokenPipe,
  ConnectionReset,
  InvalidData,
  NetworkUnreachable,
  UnexpectedEof,  // the other end of a channel or stream is gone
  WriteZero,      // a write could put no byte anywhere
  Other,
};

std::string_view to_string(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // A copy with "{prefix}{text}" as text and the same kind.
  Error with_prefix(std::string_view prefix) const {
    return Error(kind_, std::string(prefix) + text_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string text_;
};

inline Error invalid_input(std::string text) { return {ErrorKind::InvalidInput, std::move(text)}; }
inline Error invalid_data(std::string text) { return {ErrorKind::InvalidData, std::move(text)}; }
inline Error other_error(std::string text) { return {ErrorKind::Other, std::move(text)}; }

// Result<T>: a value or an Error. Result<void> carries only success or an Error.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const E& error() const& {
    assert(!has_value());
    return *error_;
  }
  E&& error() && {
    assert(!has_value());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace zq

template <>
struct fmt::formatter<zq::Error> : fmt::formatter<std::string_view> {
  auto format(const zq::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
