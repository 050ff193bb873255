/*
 * Puts together the updater configuration from built-in settings, the names of this platform, the
 * temporary folder and the built-in TLS roots. Setting up TLS is the one step whose failure is
 * returned to the caller.
 */
#include "app/update/update_config.hpp"

#include "app/update/installer.hpp"
#include "app/update/update_settings.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::app {

// Decided at compile time: an i386 build on a 64-bit system still asks for i686 packages.
const char* update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#else
  return "unknown";
#endif
}

Result<UpdaterConfig> product_update_config(
    std::string current_version, const std::function<const char*(const char*)>& environment) {
  UpdaterConfig config;
  // A missing lookup function, an unset variable and an empty value all lead to the built-in
  // endpoint.
  const char* endpoint = environment ? environment("ORLUNE_UPDATE_ENDPOINT") : nullptr;
  config.endpoints = {endpoint && *endpoint ? std::string(endpoint)
                                            : std::string(update_settings::ENDPOINT)};
  config.pubkey = update_settings::PUBKEY;
  config.current_version = std::move(current_version);
  config.platform_keys =
      platform_keys(UPDATE_OS, update_arch(), std::string_view(update_settings::INSTALLER));
  config.install_command = default_install_command();
  std::error_code ec;
  config.temp_root = std::filesystem::temp_directory_path(ec);
  if (ec) config.temp_root = "/tmp";
  auto tls = make_update_tls(tunnel::built_in_roots_pem());
  if (!tls) return std::move(tls).error();
  config.fetch.tls = std::move(*tls);
  return config;
}

}  // namespace zq::app
