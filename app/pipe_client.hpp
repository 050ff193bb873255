#pragma once
// The control-pipe client: opens the service's socket, writes one request as one line of compact
// JSON ("cmd" first, then "profile" and "exclude" for a connect), reads one line back, reads it as
// a Response and closes. Nothing is kept between calls; calls may overlap.
//
// Failures and their texts:
//   the socket cannot be opened (other than busy), a write or read fails   "{} (os error {})"
//   the service ended the connection before any byte of a reply            "the service closed"
//   the reply is not UTF-8                                                 "stream did not contain
//   valid UTF-8" the reply line is not a Response                                       the
//   reader's text, "{} at line {} column {}"
// A busy socket (its backlog full) is tried again every 50 ms, without a limit: a caller that must
// not wait long bounds the call itself. Abandoning a call closes its connection.

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/service_client.hpp"
#include "control/pipe_messages.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace zq::app {

inline constexpr std::chrono::milliseconds PIPE_BUSY_RETRY{50};
inline constexpr std::size_t PIPE_READ_CHUNK = 8192;

// Reads a reply line (without its line feed). Object form: "ok" required and a boolean; "error",
// "state", "detail", "logs" absent, null or a string; other keys skipped whatever their value; a
// key twice is an error. Array form: exactly the five values in that order. White space may
// surround the value; anything else after it is an error.
Result<win::Response> read_response(std::string_view line);

// One exchange over the socket at `path`; the busy retry waits on `clock`.
boost::asio::awaitable<Result<win::Response>> pipe_request(std::filesystem::path path,
                                                           rt::Clock& clock,
                                                           const win::Request& request);

class PipeClient final : public ServiceClient {
 public:
  PipeClient(std::filesystem::path path, rt::Clock& clock)
      : path_(std::move(path)), clock_(clock) {}
  boost::asio::awaitable<Result<win::Response>> request(const win::Request& request) override {
    return pipe_request(path_, clock_, request);
  }

 private:
  std::filesystem::path path_;
  rt::Clock& clock_;
};

}  // namespace zq::app
