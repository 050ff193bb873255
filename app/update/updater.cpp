/*
 * Finds, downloads, verifies and installs updates. check_update and install_update both start with
 * find_update, which validates the configuration, asks the endpoints for a release document and
 * selects a package if the version is newer. install_update then verifies the download in memory,
 * writes the installer to a temporary folder, waits for the install command to end and removes
 * that folder. The service keeps no state between calls, so an install always searches again.
 */
#include "app/update/updater.hpp"

#include <fmt/format.h>

#include "app/update/installer.hpp"
#include "app/update/minisign.hpp"
#include "app/update/package.hpp"
#include "app/update/privileged_install.hpp"

namespace zq::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view ACCEPT_DOCUMENT = "application/json";
constexpr std::string_view ACCEPT_PACKAGE = "application/octet-stream";
// A package is bigger than a release document.
constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{1} << 30;

// Runs before any request. Its order decides which error is reported when several settings are
// wrong: addresses first, then the version, then the key.
Status check_config(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return invalid_input("no update endpoint configured");
  for (const auto& endpoint : config.endpoints) {
    if (auto allowed = check_update_url(endpoint); !allowed) return allowed;
  }
  if (!parse_semver(config.current_version)) {
    return invalid_input(fmt::format("invalid current version: {}", config.current_version));
  }
  // A build without a real key has no updates: nothing is asked for or downloaded.
  if (is_placeholder_update_key(config.pubkey)) return other_error(std::string(NO_UPDATE_KEY));
  return {};
}

}  // namespace

UpdateService::UpdateService(UpdaterConfig config, UpdaterHooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)) {}

nlohmann::json update_json(const AvailableUpdate& update) {
  // Members in byte order of their keys, which puts "notes" before "version".
  nlohmann::json object = nlohmann::json::object();
  object["notes"] = update.notes ? nlohmann::json(*update.notes) : nlohmann::json(nullptr);
  object["version"] = update.version;
  return object;
}

// Endpoints are tried in order, and the first readable document decides, even if a later endpoint
// has a newer one. Status 204 also ends the search, as a plain answer that there is no update. An
// empty optional means no update.
asio::awaitable<Result<std::optional<AvailableUpdate>>> UpdateService::find_update() const {
  if (auto ok = check_config(config_); !ok) co_return std::move(ok).error();
  // check_config has already parsed this text, so the optional holds a value here.
  const SemVer current = *parse_semver(config_.current_version);

  std::optional<ReleaseDocument> document;
  // Overwritten by each failing endpoint: if the first cannot be reached and the second answers
  // 404, the caller sees RELEASE_NOT_FOUND.
  Error last_error = invalid_data(std::string(RELEASE_NOT_FOUND));
  for (const auto& endpoint : config_.endpoints) {
    auto reply = co_await http_get(endpoint, std::string(ACCEPT_DOCUMENT), config_.fetch);
    if (!reply) {
      last_error = std::move(reply).error();
      continue;
    }
    if (reply->status == 204) co_return std::optional<AvailableUpdate>();
    if (reply->status < 200 || reply->status > 299) {
      last_error = invalid_data(std::string(RELEASE_NOT_FOUND));
      continue;
    }
    auto parsed = parse_release_document(reply->body);
    if (!parsed) {
      last_error = std::move(parsed).error();
      continue;
    }
    document = std::move(*parsed);
    break;
  }
  if (!document) co_return last_error;
  // An equal or older version ends here, before the package is selected, so an old document
  // without an entry for this platform is not an error.
  if (!(document->version > current)) co_return std::optional<AvailableUpdate>();
  auto package = select_package(*document, config_.platform_keys);
  if (!package) co_return std::move(package).error();
  co_return std::optional(
      AvailableUpdate{document->version_text, document->notes, std::move(*package)});
}

asio::awaitable<Result<nlohmann::json>> UpdateService::check_update() const {
  auto found = co_await find_update();
  if (!found) co_return std::move(found).error();
  if (!*found) co_return nlohmann::json(nullptr);
  co_return update_json(**found);
}

// Three outcomes: an error, an empty optional when there is nothing newer, and true once the
// installer has ended successfully.
asio::awaitable<Result<std::optional<bool>>> UpdateService::install_update() const {
  auto found = co_await find_update();
  if (!found) co_return std::move(found).error();
  if (!*found) co_return std::optional<bool>();
  const AvailableUpdate update = std::move(**found);
  if (hooks_.log) hooks_.log(fmt::format("update to {}", update.version));

  FetchSettings fetch = config_.fetch;
  // Changed on a copy, so the limit of 1 << 30 bytes (1 GiB) holds for this download and release
  // documents keep the configured one.
  fetch.max_body = MAX_PACKAGE_BYTES;
  auto download = co_await http_get(update.package.url, std::string(ACCEPT_PACKAGE), fetch);
  if (!download) co_return std::move(download).error();
  if (download->status < 200 || download->status > 299) {
    co_return other_error(fmt::format("Download request failed with status: {}",
                                      status_with_reason(download->status)));
  }

  // The package is checked in memory; only a verified one goes any further.
  const ByteView package = as_bytes(download->body);
  auto key = decode_minisign_public_key(config_.pubkey);
  if (!key) co_return std::move(key).error();
  auto signature = decode_minisign_signature(update.package.signature);
  if (!signature) co_return std::move(signature).error();
  if (auto verified = verify_minisign(*key, *signature, package); !verified)
    co_return std::move(verified).error();

  // Must stay behind verify_minisign: the signature covers the download as a whole, so a zip
  // archive is not opened until it has been verified.
  auto installer = extract_installer(package);
  if (!installer) co_return std::move(installer).error();
  auto path = write_installer(*installer, config_.temp_root);
  if (!path) co_return std::move(path).error();
  // The digest lets the privileged side install exactly these bytes and nothing swapped in later.
  std::vector<std::string> argv = config_.install_command;
  // The install command receives the path and then the digest as its last two arguments, in the
  // order the privileged side expects.
  argv.push_back(path->string());
  argv.push_back(sha256_hex(installer->bytes));
  auto ended = co_await (hooks_.run_installer ? hooks_.run_installer : run_installer)(argv);
  // The privileged side works on its own copy: the user's file is not needed any more.
  std::error_code ignored;
  // Comes before the result is looked at, so the folder also goes when the installer could not
  // start or failed. An error in removing it is dropped so that it cannot hide the outcome of the
  // installation.
  std::filesystem::remove_all(path->parent_path(), ignored);
  if (!ended) co_return std::move(ended).error();
  // An installer that ran but ended with, say, status 100 is an error too. The raw status goes to
  // the log, as the returned text may not contain it.
  if (auto installed = installer_outcome(*ended); !installed) {
    if (hooks_.log) hooks_.log(fmt::format("update: installer ended with {}", *ended));
    co_return std::move(installed).error();
  }
  co_return std::optional<bool>(true);
}

}  // namespace zq::app
