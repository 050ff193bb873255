#pragma once
// The application's version. Start-up sets it once as its first step; readers before that see
// "0.1.0" (account/app_version.hpp holds the process-wide value the account client reads).

namespace zq::app {

inline constexpr const char* APP_VERSION = "0.1.7";

// Sets the process-wide version to APP_VERSION. Only the first call of the process has an effect.
void init_app_version();

}  // namespace zq::app
