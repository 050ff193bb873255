/*
 * Tests the HTTPS client against a local fake server, from the exact bytes it sends to the text of
 * each failure. The fixture builds a Backend that trusts the fake server's own authority and runs
 * each request to completion. Tests queue answers or connection faults before they send, then
 * compare the reply with what the server recorded. Replacing the backend's lookup function steers
 * name resolution without touching the name that the certificate is checked against. The tests
 * after the fixture cover the TLS policy, the built-in settings and host name syntax.
 */
#include "account/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "account/account_settings.hpp"
#include "account/app_version.hpp"
#include "runtime/tests/spawn_util.hpp"
#include "tools/fake_account/fake_account.hpp"
#include "tools/fake_account/tls_peer.hpp"

namespace zq::win {
namespace {

using fake::CannedAnswer;
using fake::ConnectionFault;
using fake::FakeAccountServer;
using rt::testing::run_async;

class BackendTest : public ::testing::Test {
 protected:
  // The version is shared by the whole process, so without this reset a version set in one test
  // would show up in the headers another test expects.
  void SetUp() override { reset_app_version(); }

  // The third argument makes the fake server's authority the trusted one; without it the handshake
  // would fail.
  Backend backend(const std::string& base) {
    auto made = make_backend(base, "", server_.certificates().ca_pem);
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  // Sends one request and waits for it. An absent body sends no content headers, whereas a JSON
  // null is sent as a body.
  Result<HttpReply> request(const Backend& b, std::string method, std::string path,
                            std::optional<std::string> token = std::nullopt,
                            std::optional<nlohmann::json> body = std::nullopt) {
    return run_async(
        http_request(b, std::move(method), std::move(path), std::move(token), std::move(body)));
  }

  std::string port() const { return std::to_string(server_.port()); }

  FakeAccountServer server_;
};

TEST_F(BackendTest, SendsTheExactHeadUnderTheBasePathPrefix) {
  set_app_version("0.1.7");
  // Blanks and trailing slashes of the base change nothing.
  const auto b = backend("  https://127.0.0.1:" + port() + "/api///  ");
  EXPECT_EQ(b.api_base, "https://127.0.0.1:" + port() + "/api");
  server_.answer_next({200, "{}"});
  auto reply = request(b, "GET", "/v1/config?since=5", "tok-1");
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(server_.requests().size(), 1u);
  // Comparing the raw text pins the order, the lower-case names and the absence of any further
  // header.
  EXPECT_EQ(server_.requests()[0].raw,
            "GET /api/v1/config?since=5 HTTP/1.1\r\n"
            "host: 127.0.0.1\r\n"
            "x-app-version: 0.1.7\r\n"
            "authorization: Bearer tok-1\r\n"
            "\r\n");
}

TEST_F(BackendTest, WritesBodiesCompactlyWithSortedKeys) {
  const auto b = backend("https://127.0.0.1:" + port());
  // One answer is queued for each of the two requests below.
  server_.answer_next({201, "{}"});
  server_.answer_next({201, "{}"});
  // The keys are given out of order on purpose. {true, nullptr} becomes an array because its first
  // element is not a string.
  ASSERT_TRUE(request(b, "POST", "/v1/devices", std::nullopt,
                      nlohmann::json{{"zeta", 1}, {"alpha", {true, nullptr}}, {"mid", "é"}}));
  // JSON null is a body too.
  ASSERT_TRUE(request(b, "PUT", "/x", std::nullopt, nlohmann::json()));
  const auto requests = server_.requests();
  // The length counts bytes: the body has 40 characters, but "é" takes two bytes in UTF-8, which
  // makes 41.
  EXPECT_EQ(requests[0].raw,
            "POST /v1/devices HTTP/1.1\r\n"
            "host: 127.0.0.1\r\n"
            "x-app-version: 0.1.0\r\n"
            "content-type: application/json\r\n"
            "content-length: 41\r\n"
            "\r\n"
            "{\"alpha\":[true,null],\"mid\":\"é\",\"zeta\":1}");
  EXPECT_THAT(requests[1].raw, ::testing::EndsWith("content-length: 4\r\n\r\nnull"));
}

TEST_F(BackendTest, AnHttpSchemeStillSpeaksTlsToTheNamedPort) {
  const auto b = backend("http://127.0.0.1:" + port() + "/");
  server_.answer_next({200, "{}"});
  auto reply = request(b, "GET", "/");
  ASSERT_TRUE(reply) << reply.error().text();
  // The base ends in a slash and the path starts with one, yet the target is "/" and not "//".
  EXPECT_EQ(server_.requests()[0].target, "/");
}

TEST_F(BackendTest, ResolvesNamesAndChecksTheCertificateName) {
  const auto b = backend("https://localhost:" + port());
  server_.answer_next({200, "{}"});
  auto reply = request(b, "GET", "/v1/x");
  ASSERT_TRUE(reply) << reply.error().text();
  // The host header keeps the name from the base, not the address it resolved to.
  EXPECT_EQ(server_.requests()[0].field("host"), "localhost");
}

TEST_F(BackendTest, TriesTheLookedUpAddressesInOrder) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  // The first address refuses, the second is the server; the last attempt's error is the result
  // when every address refuses.
  std::uint16_t closed = 0;
  {
    // Binding to port 0 yields a free port. The acceptor closes at the end of this block, so
    // connections to that port are refused afterwards.
    boost::asio::io_context io;
    tcp::acceptor a(io, {make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  auto b = backend("https://localhost:" + port());
  // Stands in for the resolver: it gets the name and port from the base and returns the addresses
  // to try.
  b.lookup = [&](const std::string& host, std::uint16_t p) -> Result<std::vector<tcp::endpoint>> {
    EXPECT_EQ(host, "localhost");
    return std::vector<tcp::endpoint>{{make_address("127.0.0.1"), closed},
                                      {make_address("127.0.0.1"), p}};
  };
  server_.answer_next({200, "{}"});
  auto reply = request(b, "GET", "/");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(server_.requests()[0].field("host"), "localhost");

  b.lookup = [&](const std::string&, std::uint16_t) -> Result<std::vector<tcp::endpoint>> {
    // With a single refusing address there is nothing to fall back on, so its error becomes the
    // result.
    return std::vector<tcp::endpoint>{{make_address("127.0.0.1"), closed}};
  };
  auto refused = request(b, "GET", "/");
  ASSERT_FALSE(refused);
  // 111 is the number of this error on Linux.
  EXPECT_EQ(refused.error().text(), "Connection refused (os error 111)");

  b.lookup = [](const std::string&, std::uint16_t) -> Result<std::vector<tcp::endpoint>> {
    // A lookup that succeeds with an empty list has no connection error to pass on, so it gets a
    // text of its own.
    return std::vector<tcp::endpoint>{};
  };
  auto nothing = request(b, "GET", "/");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "could not resolve to any address");
}

TEST_F(BackendTest, AnswersOfAnyStatusAreReplies) {
  const auto b = backend("https://127.0.0.1:" + port());
  // A null body stands for content that is not exactly one JSON document. A trailing blank is
  // accepted, while a second value, a byte order mark, HTML and ill-formed UTF-8 all give null.
  // The status is kept in each case.
  struct Case {
    CannedAnswer answer;
    unsigned status;
    nlohmann::json body;
  } cases[] = {
      {{204, ""}, 204, nullptr},
      {{502, "<html>bad gateway</html>", "text/html"}, 502, nullptr},
      {{301, "", "text/html", {{"Location", "https://example.com/"}}}, 301, nullptr},
      {{200, "{\"a\":1} "}, 200, {{"a", 1}}},
      {{200, "{\"a\":1}{}"}, 200, nullptr},
      {{200, "\xEF\xBB\xBF{}"}, 200, nullptr},
      {{404, "\"\xFF\""}, 404, nullptr},
  };
  for (const auto& c : cases) {
    server_.answer_next(c.answer);
    // api_request is used here because it parses the body, where http_request returns it as text.
    auto reply = run_async(api_request(b, "GET", "/v1/account", "t", std::nullopt));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body) << c.answer.body;
  }
  // The redirect was not followed.
  EXPECT_EQ(server_.requests().size(), std::size(cases));
}

TEST_F(BackendTest, RefusesValuesHttpDoesNotAllowBeforeConnecting) {
  const auto b = backend("https://127.0.0.1:" + port());
  // A line break in the token would end the authorization header and start another one, so the
  // value is refused as a whole.
  auto bad_token = request(b, "GET", "/v1/config", "abc\r\nx-evil: 1");
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().text(), "invalid HTTP header value");
  // A blank inside the method would shift the parts of the request line.
  auto bad_method = request(b, "GE T", "/v1/config");
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().text(), "invalid HTTP method");
  // Both requests were refused before a connection was opened.
  EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(BackendTest, ReportsEachFailureWithItsText) {
  // A port that was free a moment ago refuses connections.
  std::string closed_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = std::to_string(a.local_endpoint().port());
  }
  auto refused = request(backend("https://127.0.0.1:" + closed_port), "GET", "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Connection refused (os error 111)");

  // A valid URI that has no host part, so it parses but leaves nothing to connect to.
  auto no_host = request(backend("mailto:someone"), "GET", "/");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().text(), "api base without host");

  auto not_a_uri = request(backend("not a url"), "GET", "/");
  ASSERT_FALSE(not_a_uri);
  // Only the presence of a text is checked, not its wording.
  EXPECT_FALSE(not_a_uri.error().text().empty());

  // The server accepts the connection and closes it before TLS is set up.
  server_.fault_next_connection(ConnectionFault::CloseDuringHandshake);
  auto eof = request(backend("https://127.0.0.1:" + port()), "GET", "/");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().text(), "tls handshake eof");

  // A server whose certificate chains to another authority.
  auto stranger =
      make_backend("https://127.0.0.1:" + port(), "", fake::make_test_certificates().ca_pem);
  auto untrusted = request(*stranger, "GET", "/");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text(),
            "certificate verify failed: unable to get local issuer certificate");

  // The certificate does not name the address asked for.
  auto others = fake::make_test_certificates("other.test", "");
  // Copied before the certificates are moved into the server, because the backend needs the same
  // authority.
  const std::string ca = others.ca_pem;
  FakeAccountServer elsewhere(std::move(others));
  // The authority is trusted this time, so only the address missing from the certificate can make
  // the check fail.
  auto wrong_name = request(
      *make_backend("https://127.0.0.1:" + std::to_string(elsewhere.port()), "", ca), "GET", "/");
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().text(), "certificate verify failed: IP address mismatch");
}

TEST_F(BackendTest, ASilentServerTimesOut) {
  auto b = backend("https://127.0.0.1:" + port());
  // Shortened so that the test waits a fifth of a second for the deadline.
  b.timeouts.exchange = std::chrono::milliseconds(200);
  server_.fault_next_connection(ConnectionFault::Silent);
  auto reply = request(b, "GET", "/");
  ASSERT_FALSE(reply);
  // The kind is checked as well as the text, since it lets a caller recognise a timeout without
  // comparing strings.
  EXPECT_EQ(reply.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(reply.error().text(), "answer timed out");
}

TEST_F(BackendTest, KeepsSessionsForResumption) {
  const auto b = backend("https://127.0.0.1:" + port());
  server_.answer_next({200, "{}"});
  ASSERT_TRUE(request(b, "GET", "/"));
  // Sessions are filed under host and port. The check is for at least one because a TLS 1.3 server
  // may hand out several tickets on one connection.
  EXPECT_GE(b.tls->cached_sessions("127.0.0.1:" + port()), 1u);
}

// Each case starts its own peer with a certificate and a list of TLS 1.2 suites, and says whether
// the client may accept it. The authority is trusted in each case, so a refusal comes from the
// policy and not from an unknown issuer.
TEST(BackendTlsPolicy, RefusesWeakSuitesAndCommonNameOnlyCertificates) {
  using boost::asio::ip::tcp;
  for (const auto& c : fake::tls_policy_cases()) {
    const auto certificates = fake::make_test_certificates(c.certificate);
    fake::TlsPeer peer({certificates, c.tls12_suites});
    auto backend =
        make_backend("https://localhost:" + std::to_string(peer.port()), "", certificates.ca_pem);
    ASSERT_TRUE(backend) << backend.error().text();
    backend->lookup = [](const std::string&,
                         std::uint16_t port) -> Result<std::vector<tcp::endpoint>> {
      return std::vector<tcp::endpoint>{{boost::asio::ip::make_address("127.0.0.1"), port}};
    };
    auto reply = run_async(http_request(*backend, "GET", "/", std::nullopt, std::nullopt));
    // The message names the case and shows either the error or the unexpected success.
    EXPECT_EQ(reply.has_value(), c.allowed)
        << c.name << ": " << (reply ? "answered" : reply.error().text());
    if (reply) EXPECT_EQ(reply->status, 204) << c.name;
  }
}

TEST(DefaultBackend, UsesTheBuiltInSettingsAndRoots) {
  auto backend = make_default_backend();
  ASSERT_TRUE(backend) << backend.error().text();
  EXPECT_EQ(backend->api_base, normalize_api_base(settings::API_BASE));
  // 64 hex digits make the 32 bytes of an Ed25519 key. Only the length is checked.
  EXPECT_EQ(backend->server_key.size(), 64u);
  EXPECT_NE(tunnel::built_in_roots_pem().find("BEGIN CERTIFICATE"), std::string_view::npos);
}

TEST(DnsName, AcceptsHostNamesAndRejectsTheRest) {
  // One trailing dot, underscores, labels that start with a digit and punycode names are all
  // accepted.
  for (const char* good : {"localhost", "api.example.com", "api.example.com.", "a_b.example",
                           "xn--d1acufc.xn--p1ai", "1.example"}) {
    EXPECT_TRUE(is_valid_dns_name(good)) << good;
  }
  // Empty labels, a hyphen at either end of a label, blanks, other punctuation and raw non-ASCII
  // bytes are refused.
  for (const char* bad :
       {"", ".", "a..b", "-a.example", "a-.example", "a b", "a!b", "\xD0\xBF.example"}) {
    EXPECT_FALSE(is_valid_dns_name(bad)) << bad;
  }
  // DNS allows at most 63 characters in a label, so 64 is the first length that must fail.
  EXPECT_FALSE(is_valid_dns_name(std::string(64, 'a') + ".example"));
}

}  // namespace
}  // namespace zq::win
