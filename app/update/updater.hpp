#pragma once
// The self-update facility: asks the update endpoint for its release document, and on request
// downloads the package for this platform, checks its minisign signature against the built-in key,
// hands it to the system's installer and waits for the installer's end. Nothing is written or
// started before the signature has verified; the package stays in memory until then.
//
// No state is kept between calls: each call checks its configuration again and asks the endpoint
// anew. Calls may run at the same time on any threads of the run time.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/update/fetch.hpp"
#include "app/update/release.hpp"
#include "runtime/error.hpp"

namespace zq::app {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // asked in order; the first release document counts
  std::string pubkey;                  // standard base64 of a minisign public-key file
  std::string current_version;         // a semantic version
  std::vector<std::string> platform_keys;
  std::vector<std::string> install_command;  // the installer's path and SHA-256 are appended
  std::filesystem::path temp_root;
  FetchSettings fetch;
};

struct UpdaterHooks {
  std::function<void(std::string_view)> log;
  // Runs the installer to its end and gives its exit status (run_installer by default).
  std::function<boost::asio::awaitable<Result<int>>(std::vector<std::string>)> run_installer;
};

struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  PackageRef package;
};

class UpdateService {
 public:
  UpdateService(UpdaterConfig config, UpdaterHooks hooks);

  // Null when there is no newer version, else {"notes", "version"} in that order.
  boost::asio::awaitable<Result<nlohmann::json>> check_update() const;

  // Nothing when there is no newer version; true once the installer has installed it (the caller
  // then starts the new version and gives no answer). An installer that was refused at the
  // privilege prompt or failed is an error: nothing changed, and the application goes on.
  boost::asio::awaitable<Result<std::optional<bool>>> install_update() const;

  // The check itself: the newer release with its package for this platform, or nothing.
  boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> find_update() const;

 private:
  UpdaterConfig config_;
  UpdaterHooks hooks_;
};

// {"notes": ..., "version": ...} with "notes" null when there are none.
nlohmann::json update_json(const AvailableUpdate& update);

}  // namespace zq::app
