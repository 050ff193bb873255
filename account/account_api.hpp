#pragma once
// The front-end's gateway to the account server: makes sure the device has an identity, sends the
// request with its bearer token, and after a successful answer keeps the signed-in e-mail and the
// signed configuration in step with the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace zq::win {

class AccountHost;

// What a 2xx answer changes locally. Paths and methods compare byte for byte.
struct AccountEffect {
  std::optional<nlohmann::json> email;  // the new "email" setting, when it changes
  bool fetch_config = false;

  friend bool operator==(const AccountEffect&, const AccountEffect&) = default;
};

AccountEffect account_effect(std::uint16_t status, std::string_view method, std::string_view path,
                             const nlohmann::json& answer);

// Result: {"body": answer or null, "code": status}; or the error text of the first step that failed
// ("no backend address", the registration's text, the request's text). A failed configuration
// fetch after an account change is ignored. `host` must outlive the call.
boost::asio::awaitable<Result<nlohmann::json>> account_api(AccountHost& host, std::string method,
                                                           std::string path,
                                                           std::optional<nlohmann::json> body);

}  // namespace zq::win
