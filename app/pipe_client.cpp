/*
 * Sends one request to the service over a Unix stream socket and turns the one-line JSON reply
 * into a Response. pipe_request connects, writes, gathers bytes up to the first line feed and
 * passes the line to read_response, which runs the JSON parser with ResponseReader as its event
 * handler. The reader fills the Response straight from the events, without building a document
 * tree, and keeps the first fault together with its position. The count of characters taken is
 * shared between parser and reader by pointer, which is how a fault found during an event gets its
 * place in the text.
 */
#include "app/pipe_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/os_error.hpp"
#include "proto/encoding.hpp"
#include "proto/json_sax.hpp"

namespace zq::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Nesting deeper than this inside a skipped value is refused.
constexpr int MAX_REPLY_DEPTH = 128;

// Reads a Response as the JSON reader walks through the line.
class ResponseReader {
 public:
  // Text and counter are borrowed and must outlive the reader. The counter is read through the
  // pointer at the moment of a fault, since it moves while parsing runs.
  ResponseReader(std::string_view text, const std::size_t* taken) : text_(text), taken_(taken) {}

  // A recorded fault wins over an unfinished root, so the end-of-input text appears only when
  // nothing else was noted.
  Result<win::Response> finish() {
    if (error_) return other_error(*error_);
    if (!root_done_)
      return other_error(
          proto::json_position_text(text_, text_.size(), "EOF while parsing a value"));
    return response_;
  }

  bool null() { return scalar(Kind::Null, "null"); }
  bool boolean(bool value) {
    // Stored before scalar() runs, because scalar() copies it into response_.ok when the slot is
    // Ok.
    value_bool_ = value;
    return scalar(Kind::Bool, fmt::format("boolean `{}`", value));
  }
  bool number_integer(json::number_integer_t value) {
    return number(fmt::format("integer `{}`", value));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return number(fmt::format("integer `{}`", value));
  }
  bool number_float(json::number_float_t, const std::string& text) {
    return number(fmt::format("floating point `{}`", text));
  }
  bool binary(json::binary_t&) { return scalar(Kind::Other, "bytes"); }
  bool string(std::string& value) {
    // Set only for the length of the scalar() call, which moves the text out instead of copying
    // it. The message is formatted as an argument, so it still sees the whole text.
    value_string_ = &value;
    const bool go_on = scalar(Kind::String, fmt::format("string \"{}\"", value));
    value_string_ = nullptr;
    return go_on;
  }

  // The first container is the reply itself and fixes its form. At depth 1 a container is the
  // value of a member or element and must be checked; deeper ones belong to a skipped value and
  // only count towards the depth.
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      object_form_ = true;
    } else if (depth_ == 1 && !member_value("map")) {
      return false;
    }
    return enter();
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      object_form_ = false;
    } else if (depth_ == 1 && !member_value("sequence")) {
      return false;
    }
    return enter();
  }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }

  // Only keys of the root object pick a slot. A repeated known key fails here, before its second
  // value is read; an unknown key selects Other, so its value is skipped, and it may repeat.
  bool key(std::string& name) {
    if (depth_ != 1) return true;
    slot_ = slot_for(name);
    if (slot_ != Slot::Other) {
      auto& seen = seen_[static_cast<int>(slot_)];
      if (seen) return fail_here(fmt::format("duplicate field `{}`", name));
      seen = true;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    std::string message;
    // A fault after the root has closed can only concern what follows it, so it gets its own text
    // whatever the parser objected to.
    if (root_done_) {
      message = "trailing characters";
    } else if (text_.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      message = "EOF while parsing a value";
    } else {
      message = proto::json_syntax_message(ex);
    }
    // The clamp keeps the offset within the text whatever position the parser counted.
    fail_at(std::min(position, text_.size()), message);
    return false;
  }

 private:
  // The order matters: the first five values are indexes into seen_ and also the positions of the
  // array form, so Other has to stay last.
  enum class Slot { Ok, Error, State, Detail, Logs, Other };
  enum class Kind { Null, Bool, String, Other };

  static Slot slot_for(std::string_view name) {
    if (name == "ok") return Slot::Ok;
    if (name == "error") return Slot::Error;
    if (name == "state") return Slot::State;
    if (name == "detail") return Slot::Detail;
    if (name == "logs") return Slot::Logs;
    return Slot::Other;
  }

  // The reader finds the end of a number by taking the character after it (unless the text ends
  // there); a fault at the number stands before that character.
  bool number(std::string what) {
    // For {"error":12} the event comes once the closing brace, character 12, is taken; that is no
    // digit, so the fault is placed at offset 11 instead of 12.
    lookahead_ = *taken_ > 0 && *taken_ <= text_.size() &&
                 !std::isdigit(static_cast<unsigned char>(text_[*taken_ - 1]));
    const bool go_on = scalar(Kind::Other, std::move(what));
    lookahead_ = false;
    return go_on;
  }

  bool enter() {
    // The root counts as level 1, so 128 levels pass and the 129th is refused.
    if (++depth_ > MAX_REPLY_DEPTH) return fail_here("recursion limit exceeded");
    return true;
  }

  // What is missing shows only when the root closes: the object form needs "ok" to have been seen,
  // the array form five elements. For example, [true,null] ends with elements_ at 2 and fails with
  // "invalid length 2".
  bool leave() {
    --depth_;
    if (depth_ > 0) return true;
    root_done_ = true;
    if (object_form_) {
      if (!seen_[static_cast<int>(Slot::Ok)]) return fail_here("missing field `ok`");
    } else if (elements_ < 5) {
      return fail_here(
          fmt::format("invalid length {}, expected struct Response with 5 elements", elements_));
    }
    return true;
  }

  // The slot that the next value at depth 1 fills: the member's in the object form, the
  // element's position in the array form.
  std::optional<Slot> next_slot() {
    if (object_form_) return slot_;
    // Each call uses up a position, so a value must ask exactly once: [true,"x"] yields Ok, then
    // Error, and a sixth value yields nothing.
    const std::size_t index = elements_++;
    if (index >= 5) return std::nullopt;
    return static_cast<Slot>(index);
  }

  // A container as the value of a member or an element.
  bool member_value(std::string_view what) {
    auto slot = next_slot();
    if (!slot) return fail_here("trailing characters");
    if (*slot == Slot::Ok)
      return fail_here(fmt::format("invalid type: {}, expected a boolean", what));
    if (*slot != Slot::Other)
      return fail_here(fmt::format("invalid type: {}, expected a string", what));
    // Reached only for an unknown key. Every position of the array form has a typed slot, so a
    // container is refused there.
    return true;
  }

  // Depth decides what happens: a bare value as the whole reply is refused, one at depth 1 fills
  // its slot, and a deeper one is dropped with the value being skipped. The text in what names the
  // value in error messages.
  bool scalar(Kind kind, std::string what) {
    if (depth_ == 0)
      return fail_here(fmt::format("invalid type: {}, expected struct Response", what));
    if (depth_ > 1) return true;
    auto slot = next_slot();
    if (!slot) return fail_here("trailing characters");
    switch (*slot) {
      case Slot::Ok:
        if (kind != Kind::Bool)
          return fail_here(fmt::format("invalid type: {}, expected a boolean", what));
        response_.ok = value_bool_;
        return true;
      case Slot::Other: return true;
      default: break;
    }
    // The optional stays empty, so a null member reads the same as an absent one.
    if (kind == Kind::Null) return true;
    if (kind != Kind::String)
      return fail_here(fmt::format("invalid type: {}, expected a string", what));
    // The pointer is set here, because Kind::String comes only from string().
    text_slot(*slot) = std::move(*value_string_);
    return true;
  }

  // The default branch stands for Logs; scalar() has dealt with Ok and Other before asking.
  std::optional<std::string>& text_slot(Slot slot) {
    switch (slot) {
      case Slot::Error: return response_.error;
      case Slot::State: return response_.state;
      case Slot::Detail: return response_.detail;
      default: return response_.logs;
    }
  }

  // Returns false so that a handler can return the call directly, which tells the parser to stop.
  bool fail_here(std::string_view message) {
    fail_at(*taken_ - (lookahead_ ? 1 : 0), message);
    return false;
  }

  void fail_at(std::size_t offset, std::string_view message) {
    // The first fault is kept; a later one must not replace its text or position.
    if (!error_) error_ = proto::json_position_text(text_, offset, message);
  }

  std::string_view text_;
  const std::size_t* taken_;
  int depth_ = 0;
  bool object_form_ = true;
  bool root_done_ = false;
  std::size_t elements_ = 0;
  Slot slot_ = Slot::Other;
  bool seen_[5] = {};
  bool lookahead_ = false;
  bool value_bool_ = false;
  std::string* value_string_ = nullptr;
  win::Response response_;
  std::optional<std::string> error_;
};

// A missing socket file and a socket nobody listens on get the same kind, NotConnected, so callers
// need not tell them apart. The text still carries the particular system error.
Error os_error(int code) {
  const boost::system::error_code ec(code, boost::system::system_category());
  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTCONN: kind = ErrorKind::NotConnected; break;
    case EPIPE: kind = ErrorKind::BrokenPipe; break;
    case ECONNRESET: kind = ErrorKind::ConnectionReset; break;
    default: break;
  }
  return Error(kind, platform::os_error_text(ec));
}

// One attempt to connect: the socket, or the errno (EAGAIN when the service's backlog is full).
struct Attempt {
  // When fd is valid, error is 0 and the receiver must close the descriptor; when error is set, fd
  // is -1 and nothing is left open.
  int fd = -1;
  int error = 0;
};

Attempt try_connect(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating zero must fit as well, so on Linux, with 108 bytes in sun_path, the longest
  // accepted path has 107.
  if (text.size() >= sizeof address.sun_path) return {-1, ENAMETOOLONG};
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  // Non-blocking, so a full backlog comes back as EAGAIN at once instead of holding up the thread.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return {fd, 0};
  // Saved first, because close() may overwrite errno.
  const int code = errno;
  ::close(fd);
  return {-1, code};
}

}  // namespace

Result<win::Response> read_response(std::string_view line) {
  std::size_t taken = 0;
  ResponseReader reader(line, &taken);
  // The reader holds the outcome, either the Response or the first fault, so finish() is the one
  // place to ask.
  proto::sax_parse_counting(line, &taken, &reader);
  return reader.finish();
}

// The path is taken by value because the retry loop uses it after suspending. The request is read
// only before the first wait in the body, while the clock must live as long as the retries go on.
asio::awaitable<Result<win::Response>> pipe_request(std::filesystem::path path, rt::Clock& clock,
                                                    const win::Request& request) {
  // Serialised before the socket is opened, so the request goes out in one buffer.
  std::string bytes;
  bytes.reserve(128);
  bytes = win::serialize_request(request);
  bytes += '\n';

  int fd = -1;
  for (;;) {
    const Attempt attempt = try_connect(path);
    if (attempt.fd >= 0) {
      fd = attempt.fd;
      break;
    }
    // Only a full backlog is worth waiting for; each retry starts with a new socket, as
    // try_connect has closed the failed one.
    if (attempt.error != EAGAIN) co_return os_error(attempt.error);
    co_await clock.sleep_for(PIPE_BUSY_RETRY);
  }

  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  // The socket object owns the descriptor only after a successful assign; until then it has to be
  // closed by hand.
  if (ec) {
    ::close(fd);
    co_return os_error(ec.value());
  }

  auto [write_ec, written] =
      co_await asio::async_write(socket, asio::buffer(bytes), as_tuple_awaitable);
  if (write_ec) co_return os_error(write_ec.value());
  (void)written;

  std::string line;
  std::string chunk(PIPE_READ_CHUNK, '\0');
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple_awaitable);
    // Bytes are taken before the error is looked at, so a read that brings both loses no data.
    if (n > 0) {
      const std::string_view got(chunk.data(), n);
      const auto newline = got.find('\n');
      // Keeps the line feed and drops what follows it: from "{}\nabc" the first three bytes are
      // appended.
      line.append(got.substr(0, newline == std::string_view::npos ? n : newline + 1));
      if (newline != std::string_view::npos) break;
    }
    // The end of the stream also ends a line, so a reply without a final line feed is still read.
    // Any other read error discards the partial line.
    if (read_ec == asio::error::eof) {
      if (line.empty()) co_return Error(ErrorKind::BrokenPipe, "the service closed");
      break;
    }
    if (read_ec) co_return os_error(read_ec.value());
  }
  // The connection closes here on every path (the socket's destructor).

  if (!proto::is_utf8(line)) co_return invalid_data("stream did not contain valid UTF-8");
  // One line feed and then one carriage return are removed, in that order, so "{}\r\n" becomes
  // "{}".
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return read_response(line);
}

}  // namespace zq::app
