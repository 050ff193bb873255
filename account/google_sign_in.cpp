/*
 * Runs a browser sign-in from the listening socket through to the account server's answer.
 * google_sign_in_flow listens on a port the system picks, builds the consent address around that
 * port, opens it and waits. serve_redirects reads connections until examine_redirect finds one
 * that carries this flow's state, answers it with a small page and hands the result back. The code
 * then goes to the account server together with the PKCE verifier. The listener has to exist
 * before the address is built, because its port is part of the redirect URI.
 */
#include "account/google_sign_in.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "account/account_api.hpp"
#include "account/account_host.hpp"
#include "account/backend.hpp"
#include "platform/os_error.hpp"
#include "proto/encoding.hpp"
#include "proto/form.hpp"
#include "runtime/random.hpp"
#include "runtime/unicode_space.hpp"
#include "runtime/utf8_text.hpp"

namespace zq::win {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Form decoding that keeps the text valid: ill-formed bytes become U+FFFD.
std::string form_decode_text(std::string_view text) {
  return rt::utf8_lossy(as_bytes(proto::form_decode(text)));
}

// The sizes are compared first because CRYPTO_memcmp reads the same count from both sides; its
// running time does not depend on where the bytes differ.
bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Has the same shape as an account server answer, with a code that no HTTP status uses, so callers
// can tell the two apart.
nlohmann::json cancelled() { return nlohmann::json{{"body", "cancelled"}, {"code", 0}}; }

// Serves loopback connections one at a time until one carries the state. None when accepting or
// reading fails (a cancelled wait included).
asio::awaitable<std::optional<RedirectCheck>> serve_redirects(tcp::acceptor& acceptor,
                                                              std::string state,
                                                              const SignInUi& ui) {
  for (;;) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
    // These two codes mean that no connection was ready, not that the listener broke, so the wait
    // goes on.
    if (accept_ec == asio::error::would_block || accept_ec == asio::error::try_again) continue;
    if (accept_ec) co_return std::nullopt;
    std::array<std::uint8_t, REDIRECT_READ_LIMIT> buffer;
    // A single read is made per connection, so the request target has to be in the first piece
    // that arrives.
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_tuple_awaitable);
    // A peer that closes at once sent an empty request, which is not an error.
    if (read_ec && read_ec != asio::error::eof) co_return std::nullopt;
    RedirectCheck check = examine_redirect(ByteView(buffer.data(), n), state);
    // The raw request can hold the authorization code, so it is overwritten as soon as it has been
    // examined.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    // Going round the loop destroys the socket, which closes the connection; a browser's request
    // for "/favicon.ico" ends here.
    if (check.kind == RedirectCheck::Kind::Ignore) continue;  // closed without an answer
    const std::string answer = sign_in_answer(
        ui.text(check.kind == RedirectCheck::Kind::Code ? "win_google_done" : "err_google_failed"));
    // The write's result is dropped: the check is already decided, even if the browser has gone
    // away.
    co_await asio::async_write(socket, asio::buffer(answer), as_tuple_awaitable);
    co_return check;
  }
}

}  // namespace

std::string pkce_string_from_bytes(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  // For example, byte 66 gives index 0, "A", and byte 255 gives 255 - 3 * 66 = 57, "5".
  for (std::uint8_t b : bytes) out += PKCE_CHARSET[b % PKCE_CHARSET.size()];
  return out;
}

Result<std::string> random_pkce_string(std::size_t n) {
  auto bytes = rt::random_bytes(n);
  if (!bytes) return std::move(bytes).error();
  std::string out = pkce_string_from_bytes(*bytes);
  // The text can be computed from these bytes, so they are wiped as well.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return out;
}

std::string code_challenge(std::string_view verifier) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's characters as sent, not the random bytes they were made from.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return proto::base64url_encode(digest);
}

std::string authorization_url(std::string_view endpoint, std::string_view client_id,
                              std::string_view redirect_uri, std::string_view challenge,
                              std::string_view state) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"client_id", client_id},  {"redirect_uri", redirect_uri}, {"response_type", "code"},
      {"scope", "openid email"}, {"code_challenge", challenge},  {"code_challenge_method", "S256"},
      {"state", state},          {"prompt", "select_account"},
  };
  std::string url(endpoint);
  // The first pair follows "?" and the later ones "&", so the endpoint must not bring a query of
  // its own.
  char separator = '?';
  for (const auto& [name, value] : pairs) {
    url += separator;
    url += proto::form_encode(name);
    url += '=';
    url += proto::form_encode(value);
    separator = '&';
  }
  return url;
}

RedirectCheck examine_redirect(ByteView request, std::string_view state) {
  const std::string text = rt::utf8_lossy(request);
  const auto words = rt::split_space(text);
  // In "GET /?state=S&code=C HTTP/1.1" the second word is the target. An empty or one-word request
  // is treated as "/", which has no state and is therefore ignored.
  const std::string target = words.size() >= 2 ? std::string(words[1]) : std::string("/");
  const std::string url_text = "http://127.0.0.1" + target;
  // The parsed URL is a view into url_text, which must stay alive while the query is read.
  auto url = boost::urls::parse_uri(url_text);
  if (!url) return {};

  const std::string_view query =
      url->has_query() ? std::string_view(url->encoded_query()) : std::string_view();
  const auto pairs = proto::form_pairs(query, form_decode_text);
  auto got_state = pairs.find("state");
  // The state is checked before the code is looked at, so a request from elsewhere cannot end the
  // wait, not even with an error.
  if (got_state == pairs.end() || !same_bytes(got_state->second, state)) return {};
  auto code = pairs.find("code");
  if (code == pairs.end()) return {RedirectCheck::Kind::NoCode, {}};
  return {RedirectCheck::Kind::Code, code->second};
}

std::string sign_in_page(std::string_view message) {
  std::string page =
      "<!doctype html><meta charset=utf-8><title>Orlune</title>"
      "<body style=\"background:#000;color:#f4f4f5;font:16px system-ui;display:grid;"
      "place-items:center;height:90vh;margin:0\">"
      "<div style=\"text-align:center\">"
      "<div style=\"font:600 13px monospace;letter-spacing:4px\">ORLUNE</div>"
      "<p>";
  page += message;
  page += "</p></div>";
  return page;
}

std::string sign_in_answer(std::string_view message) {
  const std::string page = sign_in_page(message);
  // Content-Length counts bytes, which is what size() gives for UTF-8 text.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

asio::awaitable<Result<nlohmann::json>> google_sign_in_flow(AccountHost& host,
                                                            platform::UrlOpener& opener,
                                                            GoogleSignInSettings settings,
                                                            SignInUi ui) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  // Each step runs only if the one before it succeeded, so ec keeps the first failure.
  if (acceptor.open(loopback.protocol(), ec); !ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return other_error(platform::os_error_text(ec));
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) co_return other_error(platform::os_error_text(ec));

  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port);
  auto verifier = random_pkce_string(PKCE_VERIFIER_LENGTH);
  if (!verifier) co_return std::move(verifier).error();
  auto state = random_pkce_string(PKCE_STATE_LENGTH);
  if (!state) co_return std::move(state).error();
  // The verifier is wiped however the flow ends.
  struct Wipe {
    // Refers to the verifier in place, so the string must not be moved from later; the request
    // body below takes a copy. Being declared after it, this object is destroyed while the text
    // still exists.
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{*verifier};

  const std::string url = authorization_url(settings.auth_endpoint, settings.client_id,
                                            redirect_uri, code_challenge(*verifier), *state);
  (void)opener.open(url);  // without a browser the wait simply runs out

  // The acceptor and ui are passed by reference and live in this coroutine's frame until the wait
  // is over.
  auto outcome =
      co_await rt::with_timeout(host.clock(), settings.wait, serve_redirects(acceptor, *state, ui));
  // The outer value is empty when the wait gave no result, the inner one when accepting or reading
  // failed; both are reported as cancelled.
  if (!outcome || !*outcome) co_return cancelled();
  RedirectCheck check = std::move(**outcome);
  if (check.kind != RedirectCheck::Kind::Code) co_return other_error(ui.text("err_google_failed"));

  // Comes before the code is redeemed, so the window is also shown when the server then refuses
  // it.
  ui.show_main_window();
  nlohmann::json body = {{"code", std::move(check.code)},
                         {"code_verifier", *verifier},
                         {"redirect_uri", redirect_uri}};
  co_return co_await account_api(host, "POST", "/v1/auth/google/code", std::move(body));
}

}  // namespace zq::win
