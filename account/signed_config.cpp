#include "account/signed_config.hpp"

#include <openssl/evp.h>

#include <memory>

#include "account/account_host.hpp"
#include "platform/private_file.hpp"
#include "proto/encoding.hpp"
#include "runtime/json_text.hpp"

namespace zq::win {

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // OpenSSL refuses s >= L and a key that does not decode, and compares the encoding of
  // [s]B - [k]A with R, which is the cofactorless check.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Result<std::string> verify_signed_config(std::string_view answer_body,
                                         std::string_view server_key_hex) {
  auto document = rt::parse_json(answer_body);
  if (!document) return std::move(document).error();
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
  if (!key || key->size() != 32 || !payload || !sig || sig->size() != 64 ||
      !ed25519_verify(*key, *payload, *sig) || !proto::is_utf8(*payload)) {
    return invalid_data("config: bad signature");
  }
  return std::string(as_text(*payload));
}

boost::asio::awaitable<Status> fetch_config(AccountHost& host) {
  const auto device = host.device();
  if (!device) co_return other_error("not registered");
  auto backend = host.backend();
  if (!backend) co_return other_error("no backend address");
  const std::string server_key = backend->server_key;
  auto reply =
      co_await http_request(std::move(*backend), "GET", "/v1/config", device->token, std::nullopt);
  if (!reply) co_return std::move(reply).error();
  if (reply->status != 200) co_return other_error(fmt::format("config: HTTP {}", reply->status));
  auto document = verify_signed_config(reply->body, server_key);
  if (!document) co_return std::move(document).error();
  // The file is a copy for the next start; the state below is what this run uses.
  (void)platform::write_private_file(host.data_dir() / CONFIG_FILE, as_bytes(*document));
  host.store_config(std::move(*document), host.clock().unix_ms());
  co_return Status{};
}

}  // namespace zq::win
