/*
 * Exercises browser sign-in from the PKCE strings to the exchanged code. The flow listens on a
 * loopback port, opens the authorization URL, waits for a redirect with the matching state,
 * answers it with a small page, shows the main window and then trades the code at the account
 * server. The pure helpers are tested with fixed values first; the flow tests then play the
 * browser on another thread against a fake server. The deadline test instead steps a manual clock,
 * so no real time has to pass.
 */
#include "account/google_sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "account/tests/test_host.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::win {
namespace {

using fake::FakeAccountServer;
using nlohmann::json;
using rt::testing::run_async;
using testing::TestHost;
using Kind = RedirectCheck::Kind;

const char* const DONE = "Готово — вернитесь в Orlune";
const char* const FAILED = "Не удалось войти через Google";

// Any key other than win_google_done gives the failure text, so a wrong key shows up on the page.
// With a null pointer window calls go unrecorded; otherwise the vector must outlive the returned
// object.
SignInUi test_ui(std::vector<std::string>* events = nullptr) {
  return SignInUi{
      [](std::string_view key) { return std::string(key == "win_google_done" ? DONE : FAILED); },
      [events] {
        if (events) events->push_back("show_main_window");
      }};
}

// Runs the browser's part on its own thread, as the real browser would.
class ThreadOpener final : public platform::UrlOpener {
 public:
  explicit ThreadOpener(std::function<void(std::string)> browser) : browser_(std::move(browser)) {}
  // Destroying a joinable std::thread ends the process, so the threads are joined even when an
  // assertion leaves the test early.
  ~ThreadOpener() override { join(); }
  // Waits for every browser run started so far.
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Returns at once without waiting for the browser: the flow that called it must go on to serve
  // the redirect which that browser run will request.
  Status open(const std::string& url) override {
    urls.push_back(url);
    threads_.emplace_back(browser_, url);
    return {};
  }
  std::vector<std::string> urls;

 private:
  std::function<void(std::string)> browser_;
  std::vector<std::thread> threads_;
};

// Gives the decoded value of the first parameter with this name, or an empty string if there is
// none.
std::string query_value(const std::string& url, std::string_view name) {
  auto parsed = boost::urls::parse_uri(url);
  for (auto param : parsed->params()) {
    if (param.key == name) return std::string(param.value);
  }
  return {};
}

// Sends raw bytes to the loopback listener and returns whatever comes back before it closes.
std::string raw_exchange(const std::string& redirect_uri, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"),
                  static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(17)))});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  char buffer[4096];
  for (;;) {
    const auto n = socket.read_some(boost::asio::buffer(buffer), ec);
    // End of stream also arrives as an error code, so the loop ends when the listener closes the
    // connection.
    if (ec) break;
    answer.append(buffer, n);
  }
  return answer;
}

TEST(Pkce, StringsChallengesAndTheAuthorizationUrl) {
  // Each byte picks a character modulo 66, the size of the set: 65 gives '~', 66 wraps to 'A', and
  // 255 - 198 = 57 gives '5'.
  const Bytes bytes = {0, 25, 26, 61, 62, 65, 66, 255};
  EXPECT_EQ(pkce_string_from_bytes(bytes), "AZa9-~A5");
  for (std::size_t n : {PKCE_VERIFIER_LENGTH, PKCE_STATE_LENGTH}) {
    const auto text = random_pkce_string(n);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), n);
    // npos means that no character lies outside the permitted set.
    EXPECT_EQ(text->find_first_not_of(PKCE_CHARSET), std::string::npos);
  }
  EXPECT_NE(*random_pkce_string(64), *random_pkce_string(64));
  // RFC 7636 appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Query values are percent-encoded, including '~' as %7E, and the space between the scopes
  // becomes '+'.
  EXPECT_EQ(authorization_url("https://accounts.test/o/oauth2/v2/auth", "123-abc.apps",
                              "http://127.0.0.1:5555", "CH_al-x", "st~1"),
            "https://accounts.test/o/oauth2/v2/auth?client_id=123-abc.apps"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555&response_type=code"
            "&scope=openid+email&code_challenge=CH_al-x&code_challenge_method=S256"
            "&state=st%7E1&prompt=select_account");
}

TEST(ExamineRedirect, AcceptsOnlyTheExactState) {
  // The state contains '~' so that both its literal and its %7E spelling can be tried; comparison
  // happens after decoding.
  const std::string state = "abc~XYZ";
  // With repeated states the last one counts, so "wrong" followed by the right one passes and the
  // reverse is ignored. A state one character longer or different at the end fails. An empty code,
  // or one without '=', is still Code, while a matching state with no code at all is NoCode. The
  // method is not examined, and a tab may separate it from the target.
  struct Case {
    std::string request;
    Kind kind;
    std::string code;
  } cases[] = {
      {"GET /?state=abc~XYZ&code=4/0Ab HTTP/1.1\r\nHost: x\r\n\r\n", Kind::Code, "4/0Ab"},
      {"GET /?code=c%2B1+2&state=abc%7EXYZ HTTP/1.1\r\n\r\n", Kind::Code, "c+1 2"},
      {"GET /?state=abc~XYZ&code= HTTP/1.1\r\n\r\n", Kind::Code, ""},
      {"GET /?state=abc~XYZ&code HTTP/1.1\r\n\r\n", Kind::Code, ""},
      {"GET /?state=abc~XYZ&error=access_denied HTTP/1.1\r\n\r\n", Kind::NoCode, ""},
      {"GET /?state=wrong&state=abc~XYZ&&code=c HTTP/1.1\r\n\r\n", Kind::Code, "c"},
      {"GET /?state=abc~XYZ&state=other&code=c HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
      {"GET /?state=abc~XYy&code=c HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
      {"GET /?state=abc~XYZZ&code=c HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
      {"GET", Kind::Ignore, ""},
      {"", Kind::Ignore, ""},
      {"GET /?state=abc~XYZ&code=%ZZ HTTP/1.1", Kind::Ignore, ""},  // does not parse
      {"POST\t/?state=abc~XYZ&code=c", Kind::Code, "c"},
  };
  for (const auto& c : cases) {
    const auto check = examine_redirect(as_bytes(c.request), state);
    EXPECT_EQ(check.kind, c.kind) << c.request;
    EXPECT_EQ(check.code, c.code) << c.request;
  }
}

TEST(SignInAnswer, CountsTheBytesOfThePage) {
  // size() counts UTF-8 bytes, not letters: the six Cyrillic letters of "Готово" take twelve. A
  // Content-Length based on letters would cut the page short.
  const std::string answer = sign_in_answer(DONE);
  const std::string page = sign_in_page(DONE);
  EXPECT_EQ(
      page,
      std::string(
          "<!doctype html><meta charset=utf-8><title>Orlune</title><body style=\"background:#000;"
          "color:#f4f4f5;font:16px system-ui;display:grid;place-items:center;height:90vh;"
          "margin:0\"><div style=\"text-align:center\"><div style=\"font:600 13px monospace;"
          "letter-spacing:4px\">ORLUNE</div><p>") +
          DONE + "</p></div>");
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_GT(page.size(), std::string_view("<p>").size() + std::u8string_view(u8"Готово").size());
}

class GoogleSignInTest : public ::testing::Test {
 protected:
  GoogleSignInSettings settings() const {
    GoogleSignInSettings s;
    // Points the browser at the fake consent page, so the redirect comes from the test server.
    s.auth_endpoint = server_.google_auth_endpoint();
    s.client_id = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
    return s;
  }

  FakeAccountServer server_;
  TestHost host_{server_};
};

TEST_F(GoogleSignInTest, TheBrowserFollowsTheRedirectAndTheCodeIsExchanged) {
  // Filled on the browser thread and read after opener.join(), which is why no lock is needed. It
  // is declared before the opener, so it also outlives the threads.
  std::vector<std::string> pages;
  const std::string ca = server_.certificates().ca_pem;
  ThreadOpener opener([&](const std::string& url) {
    // A browser may ask the listener for other things first; those are closed unanswered.
    const std::string redirect_uri = query_value(url, "redirect_uri");
    // An empty answer means the listener closed this connection; it must then keep accepting, or
    // the real redirect below would find nobody.
    EXPECT_EQ(raw_exchange(redirect_uri, "GET /favicon.ico HTTP/1.1\r\n\r\n"), "");
    pages.push_back(fake::browse(url, ca).body);
  });
  std::vector<std::string> events;
  // The second run reuses the same host, which shows what is created afresh for each sign-in and
  // what is kept.
  for (int run = 0; run < 2; ++run) {
    auto result = run_async(google_sign_in_flow(host_, opener, settings(), test_ui(&events)));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->dump(), R"({"body":{"email":"user@example.com"},"code":200})");
  }
  opener.join();
  EXPECT_EQ(pages, (std::vector<std::string>{sign_in_page(DONE), sign_in_page(DONE)}));
  EXPECT_EQ(host_.emails(),
            (std::vector<json>{json("user@example.com"), json("user@example.com")}));
  EXPECT_EQ(events.size(), 2u);

  const auto consents = server_.consents();
  ASSERT_EQ(consents.size(), 2u);
  for (const auto& consent : consents) {
    EXPECT_EQ(consent.client_id, settings().client_id);
    EXPECT_EQ(consent.code_challenge_method, "S256");
    // A SHA-256 digest has 32 bytes, or 256 bits; at six bits per character, unpadded base64url
    // needs 43.
    EXPECT_EQ(consent.code_challenge.size(), 43u);
    EXPECT_EQ(consent.state.size(), PKCE_STATE_LENGTH);
    EXPECT_THAT(consent.redirect_uri, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  }
  // The redirect URIs differ by their port, as each run opens its own listener.
  EXPECT_NE(consents[0].redirect_uri, consents[1].redirect_uri);
  EXPECT_NE(consents[0].code_challenge, consents[1].code_challenge);
  EXPECT_NE(consents[0].state, consents[1].state);

  // The exchange carried the verifier of the challenge and the same redirect URI; the
  // configuration was fetched after the sign-in.
  std::vector<std::string> targets;
  // Queries are cut off because they hold random values; without a '?', find gives npos and substr
  // keeps the whole target. The device is registered in the first run alone, so /v1/devices
  // appears once.
  for (const auto& r : server_.requests())
    targets.push_back(r.target.substr(0, r.target.find('?')));
  EXPECT_THAT(targets, ::testing::ElementsAre(
                           "/o/oauth2/v2/auth", "/v1/devices", "/v1/auth/google/code", "/v1/config",
                           "/o/oauth2/v2/auth", "/v1/auth/google/code", "/v1/config"));
  EXPECT_EQ(host_.config(), server_.config_payload());
}

TEST_F(GoogleSignInTest, ARefusedConsentShowsTheFailureAndRejects) {
  server_.refuse_next_consent();
  std::string page;
  const std::string ca = server_.certificates().ca_pem;
  ThreadOpener opener([&](const std::string& url) { page = fake::browse(url, ca).body; });
  std::vector<std::string> events;
  auto result = run_async(google_sign_in_flow(host_, opener, settings(), test_ui(&events)));
  opener.join();
  ASSERT_FALSE(result);
  // The caller's error carries the same text as the page in the browser.
  EXPECT_EQ(result.error().text(), FAILED);
  EXPECT_EQ(page, sign_in_page(FAILED));
  EXPECT_TRUE(events.empty());
  // The single request is the visit to the consent page itself.
  EXPECT_EQ(server_.requests().size(), 1u);  // no exchange
}

TEST_F(GoogleSignInTest, AFailedExchangeStillShowsTheWindowFirst) {
  std::vector<std::string> events;
  // The route and the window callback append to the same vector, so its order shows that the
  // window comes before the exchange.
  server_.set_route("POST", "/v1/auth/google/code", [&](const fake::RecordedRequest&) {
    events.push_back("exchange");
    return fake::CannedAnswer{400, R"({"error":"invalid_grant"})"};
  });
  const std::string ca = server_.certificates().ca_pem;
  ThreadOpener opener([&](const std::string& url) { fake::browse(url, ca); });
  auto result = run_async(google_sign_in_flow(host_, opener, settings(), test_ui(&events)));
  // An HTTP 400 from the exchange is still a successful Result; the caller finds the status in
  // "code" and the server's answer in "body".
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"body":{"error":"invalid_grant"},"code":400})");
  EXPECT_EQ(events, (std::vector<std::string>{"show_main_window", "exchange"}));
  EXPECT_TRUE(host_.emails().empty());
}

TEST_F(GoogleSignInTest, NoRedirectBeforeTheDeadlineIsCancelled) {
  // A connection that sends nothing holds the loop; the deadline still ends the wait.
  struct SilentOpener final : platform::UrlOpener {
    // Declared before the socket, so the socket is destroyed while its context still exists.
    boost::asio::io_context client_io;
    std::optional<boost::asio::ip::tcp::socket> silent;
    Status open(const std::string& url) override {
      const std::string redirect_uri = query_value(url, "redirect_uri");
      silent.emplace(client_io);
      // The system completes the TCP handshake for a listening socket by itself, so this blocking
      // connect returns although the flow's loop is not running meanwhile.
      silent->connect({boost::asio::ip::make_address("127.0.0.1"),
                       static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(17)))});
      return {};
    }
  } opener;
  // The test runs its own loop, as it has to interleave steps of the loop with steps of the clock.
  boost::asio::io_context io;
  std::optional<Result<json>> result;
  // The flow is a by-value parameter and so lives in the coroutine's frame; out is a reference and
  // must outlive the run.
  auto keep = [](boost::asio::awaitable<Result<json>> flow,
                 std::optional<Result<json>>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(flow));
  };
  boost::asio::co_spawn(io, keep(google_sign_in_flow(host_, opener, settings(), test_ui()), result),
                        boost::asio::detached);
  // Lets the flow open its listener and start waiting before the clock moves; otherwise the
  // deadline would not be counted from the starting time.
  rt::run_until_idle(io);
  // The limit is 120 seconds: after 119 the flow must still be waiting, and one more ends it.
  rt::advance_and_run(io, host_.manual_clock(), std::chrono::seconds(119));
  EXPECT_FALSE(result);
  rt::advance_and_run(io, host_.manual_clock(), std::chrono::seconds(1));
  io.run();
  ASSERT_TRUE(result && *result);
  // Running out of time is a value with code 0, not an error.
  EXPECT_EQ((*result)->dump(), R"({"body":"cancelled","code":0})");
  EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace zq::win
