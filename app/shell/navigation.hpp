#pragma once
// The web views show only the application's own pages, served under the custom scheme
// "orlune://app/". Every other navigation is refused; a link the user clicks to open elsewhere
// (target "_blank", or with Ctrl or Shift, primary button, neither Alt nor Meta) with an http,
// https, mailto or tel address goes to the system's handler instead.

#include <string>
#include <string_view>

namespace zq::app {

inline constexpr std::string_view APP_SCHEME = "orlune";
inline constexpr std::string_view APP_HOST = "app";

// "orlune://app/" followed by the page ("index.html").
std::string app_page_url(std::string_view page);

// Whether `uri` is one of the application's own addresses: the scheme (any case), the host "app",
// no user, no port.
bool is_app_url(std::string_view uri);

// The path of an application address ("/index.html"), without query and fragment; empty when the
// address is not one.
std::string app_url_path(std::string_view uri);

struct NavigationRequest {
  std::string uri;
  bool new_window = false;    // target "_blank" or window.open
  unsigned mouse_button = 0;  // 1 primary, 0 none (a script)
  bool ctrl_or_shift = false;
  bool alt_or_meta = false;
};

enum class NavigationDecision { Allow, OpenExternally, Refuse };

NavigationDecision decide_navigation(const NavigationRequest& request);

}  // namespace zq::app
