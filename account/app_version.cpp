/*
 * Keeps one process-wide version text behind a mutex and hands out copies.
 */
#include "account/app_version.hpp"

#include <mutex>

namespace zq::win {
namespace {

std::mutex version_mutex;
// Built on first use; callers hold version_mutex for as long as they use the reference.
std::string& version_text() {
  static std::string text = APP_VERSION_BEFORE_START;
  return text;
}

}  // namespace

std::string app_version() {
  std::lock_guard lock(version_mutex);
  return version_text();
}

void set_app_version(std::string version) {
  std::lock_guard lock(version_mutex);
  version_text() = std::move(version);
}

void reset_app_version() { set_app_version(APP_VERSION_BEFORE_START); }

}  // namespace zq::win
