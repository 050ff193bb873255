/*
 * Fetches the signed configuration and lets it into the application only after its signature has
 * been verified. fetch_config checks the device, the backend and the key before it sends anything,
 * then passes the answer to verify_signed_config and stores the payload that comes back. An early
 * return leaves both the stored state and the file as they were.
 */
#include "account/signed_config.hpp"

#include "account/account_host.hpp"
#include "platform/private_file.hpp"
#include "proto/ed25519.hpp"
#include "proto/encoding.hpp"
#include "runtime/json_text.hpp"

namespace zq::win {

// A key that is not valid hex is no placeholder, so it gets past this check and fails at
// verification instead.
bool is_placeholder_server_key(std::string_view server_key_hex) {
  if (server_key_hex.empty()) return true;
  const auto key = proto::hex_decode(server_key_hex);
  return key && proto::is_small_order_ed25519_key(*key);
}

Result<std::string> verify_signed_config(std::string_view answer_body,
                                         std::string_view server_key_hex) {
  auto document = rt::parse_json(answer_body);
  if (!document) return std::move(document).error();
  // A body that is not an object, a missing member and a member of another type all read as empty
  // text, leaving the decision to the checks below.
  const auto member = [&](const char* name) -> std::string {
    if (!document->is_object()) return {};
    auto it = document->find(name);
    return it != document->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string payload_text = member("payload");
  const std::string sig_text = member("sig");

  const auto key = proto::hex_decode(server_key_hex);
  const auto payload = proto::base64_decode(payload_text);
  const auto sig = proto::base64_decode(sig_text);
  // The order matters: each value is tested before it is dereferenced, and the lengths are settled
  // before ed25519_verify sees the bytes.
  if (!key || key->size() != 32 || !payload || !sig || sig->size() != 64 ||
      !proto::ed25519_verify(*key, *payload, *sig) || !proto::is_utf8(*payload)) {
    return invalid_data("config: bad signature");
  }
  return std::string(as_text(*payload));
}

boost::asio::awaitable<Status> fetch_config(AccountHost& host) {
  const auto device = host.device();
  if (!device) co_return other_error("not registered");
  auto backend = host.backend();
  if (!backend) co_return other_error("no backend address");
  // Copied because the backend is moved into the request while the key is still needed for the
  // answer.
  const std::string server_key = backend->server_key;
  // Nothing is asked for when nothing could be verified.
  if (is_placeholder_server_key(server_key)) co_return other_error(std::string(NO_SERVER_KEY));
  auto reply =
      co_await http_request(std::move(*backend), "GET", "/v1/config", device->token, std::nullopt);
  if (!reply) co_return std::move(reply).error();
  if (reply->status != 200) co_return other_error(fmt::format("config: HTTP {}", reply->status));
  auto document = verify_signed_config(reply->body, server_key);
  if (!document) co_return std::move(document).error();
  // The file is a copy for the next start; the state below is what this run uses.
  (void)platform::write_private_file(host.data_dir() / CONFIG_FILE, as_bytes(*document));
  // Comes after the file is written, since the document is moved away here.
  host.store_config(std::move(*document), host.clock().unix_ms());
  co_return Status{};
}

}  // namespace zq::win
