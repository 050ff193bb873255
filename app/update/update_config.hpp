#pragma once
// The product's updater configuration: the built-in endpoint and key, this machine's platform keys
// and the Debian installer command.

#include <functional>

#include "app/update/updater.hpp"

namespace zq::app {

// The operating-system and architecture names of the platform keys ("linux", "x86_64").
inline constexpr const char* UPDATE_OS = "linux";
const char* update_arch();

// ORLUNE_UPDATE_ENDPOINT in the environment replaces the built-in endpoint (a local mirror, or a
// test server); the key cannot be replaced at run time.
Result<UpdaterConfig> product_update_config(
    std::string current_version, const std::function<const char*(const char*)>& environment);

}  // namespace zq::app
