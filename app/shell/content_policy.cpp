/*
 * Appends a script-src directive to the fixed policy; hash sources must already carry their single
 * quotes.
 */
#include "app/shell/content_policy.hpp"

namespace zq::app {

std::string page_content_policy(const std::vector<std::string>& script_hashes) {
  std::string policy(CONTENT_SECURITY_POLICY);
  policy += "; script-src 'self'";
  for (const auto& hash : script_hashes) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

}  // namespace zq::app
