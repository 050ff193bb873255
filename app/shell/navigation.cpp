/*
 * Sorts navigation requests by parsed URL rather than by text prefix, so look-alike addresses do
 * not match. The application test comes first and applies to the same window only; what remains is
 * handed out for a real click or refused, which is also the result for an address that does not
 * parse.
 */
#include "app/shell/navigation.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace zq::app {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string app_page_url(std::string_view page) {
  return std::string(APP_SCHEME) + "://" + std::string(APP_HOST) + "/" + std::string(page);
}

bool is_app_url(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return false;
  return lower(parsed->scheme()) == APP_SCHEME && parsed->has_authority() &&
         !parsed->has_userinfo() && !parsed->has_port() &&
         lower(parsed->encoded_host()) == APP_HOST;
}

std::string app_url_path(std::string_view uri) {
  if (!is_app_url(uri)) return {};
  auto parsed = boost::urls::parse_uri(uri);
  std::string path = parsed->path();
  return path.empty() ? "/" : path;
}

NavigationDecision decide_navigation(const NavigationRequest& request) {
  // An application page asked for in a new window falls through and is refused, as its scheme is
  // not in the list below.
  if (!request.new_window && is_app_url(request.uri)) return NavigationDecision::Allow;
  static constexpr std::array<std::string_view, 4> HANDED_OVER = {"http", "https", "mailto", "tel"};
  auto parsed = boost::urls::parse_uri(request.uri);
  if (!parsed) return NavigationDecision::Refuse;
  const std::string scheme = lower(parsed->scheme());
  const bool handed_over =
      std::find(HANDED_OVER.begin(), HANDED_OVER.end(), scheme) != HANDED_OVER.end();
  // A script's request has button 0 and so never counts as a click.
  const bool clicked = request.mouse_button == 1 && !request.alt_or_meta;
  if (handed_over && clicked && (request.new_window || request.ctrl_or_shift)) {
    return NavigationDecision::OpenExternally;
  }
  return NavigationDecision::Refuse;
}

}  // namespace zq::app
