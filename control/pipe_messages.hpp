#pragma once
// The control pipe's messages: one JSON request line from the application, one compact JSON reply
// line from the service.
//
// A request is an object tagged by its member "cmd" ("connect", "disconnect", "status", "logs").
// Members may come in any order and unknown members are ignored. The reader's messages follow the
// forms the application shows to the user behind "bad request: ", for example
//   missing field `cmd` at line 1 column 2
//   unknown variant `Status`, expected one of `connect`, `disconnect`, `status`, `logs` at line 1
//   column 15 duplicate field `profile`
// Faults met while reading the text carry the position; faults in the members of a connect request,
// found once the whole object has been read, do not.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/error.hpp"

namespace zq::win {

struct Request {
  struct Connect {
    std::string profile;               // connection profile text
    std::vector<std::string> exclude;  // networks "address/prefix" that stay outside the tunnel
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Disconnect {
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Logs {
    friend bool operator==(const Logs&, const Logs&) = default;
  };

  std::variant<Connect, Disconnect, Status, Logs> cmd;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  bool ok = false;
  std::optional<std::string> error{};
  std::optional<std::string> state{};
  std::optional<std::string> detail{};
  std::optional<std::string> logs{};  // the lines joined by "\n"
  friend bool operator==(const Response&, const Response&) = default;
};

// Nesting deeper than this many arrays and objects is refused.
inline constexpr int MAX_REQUEST_DEPTH = 128;

// Reads one line (without its line feed) as a request; the error is the reader's message.
Result<Request, std::string> deserialize_request(std::string_view line);

// The compact JSON of a reply, members in the order ok, error, state, detail, logs; unset members
// are left out. No line feed.
std::string serialize_response(const Response& response);

// The compact JSON of a request as the application writes it: "cmd" first, then for connect
// "profile" and "exclude". No line feed.
std::string serialize_request(const Request& request);

// {"ok":false,"error":text}
Response error_response(std::string text);

// Appends `text` as a JSON string: quote, backslash and control characters escaped, everything else
// as UTF-8 (ill-formed bytes become U+FFFD so the reply stays valid JSON).
void append_json_string(std::string& out, std::string_view text);

}  // namespace zq::win
