/*
 * Gives the sign-in flow two callbacks; the second captures this object, which must therefore live
 * until the awaited flow ends.
 */
#include "app/sign_in.hpp"

#include "app/ui_text.hpp"

namespace zq::app {

boost::asio::awaitable<Result<nlohmann::json>> AccountGoogleSignIn::sign_in() {
  win::SignInUi ui;
  ui.text = [](std::string_view key) { return ui_text(key); };
  ui.show_main_window = [this] { shell_.show_window(); };
  co_return co_await win::google_sign_in_flow(core_, opener_, settings_, std::move(ui));
}

}  // namespace zq::app
