/*
 * Runs one whole Google sign-in against the fake account server. `sign_in` hands the consent
 * address to `BrowserOpener`, which fetches it on a second thread while the coroutine continues on
 * the test's context, and the stored email and the final page are checked afterwards.
 */
#include "app/sign_in.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/tests/fakes.hpp"

namespace zq::app {
namespace {

// Follows the consent address on a thread of its own, as the user's browser would.
class BrowserOpener final : public platform::UrlOpener {
 public:
  explicit BrowserOpener(std::string ca) : ca_(std::move(ca)) {}
  ~BrowserOpener() override {
    // Destroying a thread that is still joinable would end the process.
    if (thread_.joinable()) thread_.join();
  }
  Status open(const std::string& url) override {
    // Returns at once so that the coroutine can go on while the page loads. The address is copied
    // into the thread, and `page` may be read only after `join`.
    thread_ = std::thread([this, url] { page = fake::browse(url, ca_).body; });
    return {};
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string page;

 private:
  std::string ca_;
  std::thread thread_;
};

TEST(GoogleSignIn, SignsInWithTheApplicationsTextsAndWindow) {
  fake::FakeAccountServer server;
  server.set_config_payload(R"({"server_pub":"aa","relays":[]})");
  testing::TestApp t(&server);
  BrowserOpener opener(server.certificates().ca_pem);
  win::GoogleSignInSettings settings;
  // Sends the consent step to the fake server; the other settings keep their defaults.
  settings.auth_endpoint = server.google_auth_endpoint();
  AccountGoogleSignIn google(*t.core, opener, t.shell, settings);

  auto result = testing::run(t.io, google.sign_in());
  opener.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ((*result)["code"], 200);
  EXPECT_EQ(t.shell.shown, 1);
  EXPECT_NE(opener.page.find(ui_text("win_google_done")), std::string::npos);
  EXPECT_EQ(t.state([](CoreState& s) { return s.settings["email"]; }), "user@example.com");
  ASSERT_EQ(server.consents().size(), 1u);
}

}  // namespace
}  // namespace zq::app
