#pragma once
// The application's version text, set once at start-up and read by every account-server request
// ("x-app-version") and by the device registration.

#include <string>

namespace zq::win {

inline constexpr const char* APP_VERSION_BEFORE_START = "0.1.0";

// APP_VERSION_BEFORE_START until set_app_version() has run.
std::string app_version();
void set_app_version(std::string version);
// Tests only: back to the state before start-up.
void reset_app_version();

}  // namespace zq::win
