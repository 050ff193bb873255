#pragma once
// Google sign-in for an installed application (RFC 8252): the consent page opens in the user's
// browser, Google redirects the browser to a one-time listener on 127.0.0.1, and the authorization
// code goes with its PKCE verifier (RFC 7636, S256) to the account server, which redeems it. The
// application never talks to Google's token endpoint itself.
//
// The verifier and the code are secrets of the flow: they are never logged or shown.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/account_settings.hpp"
#include "platform/url_opener.hpp"
#include "runtime/bytes.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace zq::win {

class AccountHost;

// The unreserved characters of URIs, in the order their index is drawn.
inline constexpr std::string_view PKCE_CHARSET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
inline constexpr std::size_t PKCE_VERIFIER_LENGTH = 64;
inline constexpr std::size_t PKCE_STATE_LENGTH = 24;
// Only this much of a loopback request is read and examined.
inline constexpr std::size_t REDIRECT_READ_LIMIT = 8192;

// One character per byte: the byte's value modulo 66 indexes PKCE_CHARSET.
std::string pkce_string_from_bytes(ByteView bytes);
// n characters from the system's random source.
Result<std::string> random_pkce_string(std::size_t n);
// base64url without padding of SHA-256 over the verifier: 43 characters.
std::string code_challenge(std::string_view verifier);

std::string authorization_url(std::string_view endpoint, std::string_view client_id,
                              std::string_view redirect_uri, std::string_view challenge,
                              std::string_view state);

// What one loopback request means to the flow.
struct RedirectCheck {
  enum class Kind { Ignore, Code, NoCode };
  Kind kind = Kind::Ignore;
  std::string code;
};

// Ignore unless the request target parses and carries exactly `state`; then Code (with the value
// of "code", even empty) or NoCode (for example "error=access_denied").
RedirectCheck examine_redirect(ByteView request, std::string_view state);

// The HTML page shown in the browser and the whole HTTP answer that carries it. The message is
// the application's own text and is inserted as it is.
std::string sign_in_page(std::string_view message);
std::string sign_in_answer(std::string_view message);

struct GoogleSignInSettings {
  std::string auth_endpoint = settings::GOOGLE_AUTH_ENDPOINT;
  std::string client_id = settings::GOOGLE_CLIENT_ID;
  rt::Duration wait = std::chrono::seconds(120);
};

// The application's side of the flow: texts in the UI language ("win_google_done",
// "err_google_failed") and bringing the main window to the front.
struct SignInUi {
  std::function<std::string(std::string_view key)> text;
  std::function<void()> show_main_window;
};

// Result: account_api's result for POST "/v1/auth/google/code" (or its error); {"body":
// "cancelled", "code": 0} when no usable redirect came in time; the error text of
// "err_google_failed" when the redirect carried no code; the system's text when the listener
// cannot be set up. The deadline runs on host.clock(). `host` and `opener` must outlive the call.
boost::asio::awaitable<Result<nlohmann::json>> google_sign_in_flow(AccountHost& host,
                                                                   platform::UrlOpener& opener,
                                                                   GoogleSignInSettings settings,
                                                                   SignInUi ui);

}  // namespace zq::win
