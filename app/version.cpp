/*
 * Hands APP_VERSION to the account code once, even when threads race.
 */
#include "app/version.hpp"

#include <mutex>

#include "account/app_version.hpp"

namespace zq::app {

void init_app_version() {
  static std::once_flag once;
  std::call_once(once, [] { win::set_app_version(APP_VERSION); });
}

}  // namespace zq::app
