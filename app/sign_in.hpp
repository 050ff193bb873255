#pragma once
// Google sign-in for the "google_sign_in" command: the account client's flow with the
// application's texts and its main window.

#include "account/google_sign_in.hpp"
#include "app/core.hpp"
#include "app/shell.hpp"
#include "platform/url_opener.hpp"

namespace zq::app {

class AccountGoogleSignIn final : public GoogleSignIn {
 public:
  // All three must outlive every sign-in.
  AccountGoogleSignIn(Core& core, platform::UrlOpener& opener, Shell& shell,
                      win::GoogleSignInSettings settings = {})
      : core_(core), opener_(opener), shell_(shell), settings_(std::move(settings)) {}

  boost::asio::awaitable<Result<nlohmann::json>> sign_in() override;

 private:
  Core& core_;
  platform::UrlOpener& opener_;
  Shell& shell_;
  win::GoogleSignInSettings settings_;
};

}  // namespace zq::app
