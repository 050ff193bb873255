#pragma once
// The operator's signed server configuration: GET "/v1/config" answers {"payload", "sig"}, both
// standard padded base64; "sig" is an Ed25519 signature (RFC 8032, no prehash, no context) over
// the payload bytes by the key built into the application. The verified payload is kept byte for
// byte in the application's state and in "config.json" in the data folder.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::win {

class AccountHost;

inline constexpr const char* CONFIG_FILE = "config.json";

// A build whose configuration key is empty or a point of small order (the zero-byte placeholder)
// has no signed configuration: fetch_config fails with this text before asking the server.
inline constexpr std::string_view NO_SERVER_KEY = "config: this build has no configuration key";
bool is_placeholder_server_key(std::string_view server_key_hex);

// Checks the answer body of GET "/v1/config" against the verifying key (64 hex digits) and returns
// the payload. A body that is not JSON fails with the JSON reader's text; every other fault of
// payload, signature, key (a key of small order included) or encoding fails with
// "config: bad signature".
Result<std::string> verify_signed_config(std::string_view answer_body,
                                         std::string_view server_key_hex);

// Fetches, verifies and stores the configuration (state and "config.json"). Failures:
// "not registered", "no backend address", NO_SERVER_KEY, the request's text, "config: HTTP
// {status}", the JSON reader's text, "config: bad signature". A failed write of "config.json" is
// not reported. `host` must outlive the call.
boost::asio::awaitable<Status> fetch_config(AccountHost& host);

}  // namespace zq::win
