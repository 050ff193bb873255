/*
 * Runs a table of page requests through decide_navigation, then checks the helpers that build and
 * take apart the app's own addresses. The same https address comes back in several rows with its
 * flags or button changed, so a failing row points at the condition that broke.
 */
#include "app/shell/navigation.hpp"

#include <gtest/gtest.h>

namespace zq::app {
namespace {

TEST(Navigation, OnlyTheAppsPagesLoadAndClickedLinksGoToTheSystem) {
  using D = NavigationDecision;
  const struct {
    // Rows fill this by position: the address, new_window, the mouse button (0 when no click
    // caused the request), a flag with which a click opens a link outside even without new_window,
    // and last the one for Alt or Meta.
    NavigationRequest request;
    NavigationDecision expected;
  } cases[] = {
      {{"orlune://app/index.html", false, 0, false, false}, D::Allow},
      {{"ORLUNE://APP/panel.html#x", false, 1, false, false}, D::Allow},
      {{"orlune://app/index.html", true, 1, false, false},
       D::Refuse},  // no windows of a page's own
      {{"orlune://evil/index.html", false, 0, false, false}, D::Refuse},
      {{"orlune://user@app/index.html", false, 0, false, false}, D::Refuse},
      {{"orlune://app:1/index.html", false, 0, false, false}, D::Refuse},
      {{"https://example.com/", false, 0, false, false},
       D::Refuse},  // a script moving the page away
      {{"https://example.com/", false, 1, false, false},
       D::Refuse},  // a plain click without _blank
      {{"https://example.com/", true, 1, false, false}, D::OpenExternally},
      {{"http://example.com/", false, 1, true, false}, D::OpenExternally},
      {{"mailto:help@example.com", true, 1, false, false}, D::OpenExternally},
      {{"tel:+100", true, 1, false, false}, D::OpenExternally},
      {{"https://example.com/", true, 1, false, true}, D::Refuse},   // Alt or Meta held
      {{"https://example.com/", true, 2, false, false}, D::Refuse},  // middle button
      {{"https://example.com/", true, 0, false, false}, D::Refuse},  // window.open from a script
      {{"file:///etc/passwd", true, 1, false, false}, D::Refuse},
      {{"javascript:alert(1)", true, 1, false, false}, D::Refuse},
      {{"about:blank", false, 0, false, false}, D::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.request), c.expected)
        << c.request.uri << " new_window=" << c.request.new_window;
  }
}

TEST(Navigation, AppAddressesAndTheirPaths) {
  EXPECT_EQ(app_page_url("index.html"), "orlune://app/index.html");
  // The query and the fragment are both cut off, leaving just the path.
  EXPECT_EQ(app_url_path("orlune://app/icons/ic_power.svg?v=1#top"), "/icons/ic_power.svg");
  EXPECT_EQ(app_url_path("orlune://app"), "/");
  // Another scheme gives an empty text, which stays distinct from the "/" of an app address
  // without a path.
  EXPECT_EQ(app_url_path("https://app/index.html"), "");
}

}  // namespace
}  // namespace zq::app
