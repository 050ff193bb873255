/*
 * Runs one account-server request for the front-end and applies what its answer changes locally.
 * The device token comes from the host's state or, on first use, from the registrar, whose
 * identity is then put into the state. After the reply, a pure function maps status, method and
 * path to an effect, which is applied as e-mail first, then configuration fetch. The reply reaches
 * the caller only after both.
 */
#include "account/account_api.hpp"

#include "account/account_host.hpp"
#include "account/device_registration.hpp"
#include "account/signed_config.hpp"

namespace zq::win {
namespace {

// The answer's "email" when it is a string (and, if asked, not empty); null otherwise.
nlohmann::json answer_email(const nlohmann::json& answer, bool allow_empty) {
  if (answer.is_object()) {
    auto it = answer.find("email");
    if (it != answer.end() && it->is_string() &&
        (allow_empty || !it->get_ref<const std::string&>().empty())) {
      return *it;
    }
  }
  return nullptr;
}

}  // namespace

// An engaged optional holding JSON null clears the setting, while an empty optional leaves it
// alone; callers must keep the two apart.
AccountEffect account_effect(std::uint16_t status, std::string_view method, std::string_view path,
                             const nlohmann::json& answer) {
  if (status < 200 || status > 299) return {};
  const bool removes = method == "POST" || method == "DELETE";
  if (path == "/v1/account") {
    if (removes) return {nlohmann::json(), true};
    // An account answer without a string email stores null; an empty string is kept as it is.
    return {answer_email(answer, true), false};
  }
  if (path == "/v1/auth/logout") {
    if (removes) return {nlohmann::json(), true};
    return {};
  }
  if (path == "/v1/auth/oidc" || path == "/v1/auth/google/code" ||
      path == "/v1/auth/email/verify") {
    return {answer_email(answer, false), true};
  }
  return {};
}

boost::asio::awaitable<Result<nlohmann::json>> account_api(AccountHost& host, std::string method,
                                                           std::string path,
                                                           std::optional<nlohmann::json> body) {
  std::string token;
  if (auto device = host.device()) {
    token = std::move(device->token);
  } else {
    auto backend = host.backend();
    if (!backend) co_return other_error("no backend address");
    auto identity = co_await host.registrar().ensure_device(std::move(*backend), host.data_dir());
    if (!identity) co_return std::move(identity).error();
    token = identity->token;
    host.set_device(std::move(*identity));
  }

  // Asked for again because the first record was moved into the registration.
  auto backend = host.backend();
  if (!backend) co_return other_error("no backend address");
  // Method and path are passed as copies, since the effect is worked out from them afterwards.
  auto reply =
      co_await api_request(std::move(*backend), method, path, std::move(token), std::move(body));
  if (!reply) co_return std::move(reply).error();

  const AccountEffect effect = account_effect(reply->status, method, path, reply->body);
  if (effect.email) host.set_email(*effect.email);
  if (effect.fetch_config) (void)co_await fetch_config(host);
  co_return nlohmann::json{{"body", std::move(reply->body)}, {"code", reply->status}};
}

}  // namespace zq::win
