/*
 * Checks which account calls change the stored email or fetch the configuration again, and what
 * callers get back. The first test runs account_effect alone against a table. The others send
 * whole calls through account_api to a fake server and then look at three things: the reply, the
 * emails the host was given and the requests the server recorded. A host without a device
 * registers on its first call, so tests that prepare an answer for a later request make a
 * throwaway call first.
 */
#include "account/account_api.hpp"

#include <gtest/gtest.h>

#include "account/tests/test_host.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::win {
namespace {

using fake::FakeAccountServer;
using nlohmann::json;
using rt::testing::run_async;
using testing::TestHost;

// An effect holds the email to store and whether to fetch the configuration again. {json(), false}
// stores a null email, while {} leaves everything alone. Reading the account keeps an empty email
// as "", but a sign-in turns it into null. Logout must match exactly: a lower-case method, a query
// or a trailing slash has no effect. Statuses 299 and 300 mark the upper edge of success.
TEST(AccountEffect, FollowsTheTable) {
  const json with_email = {{"email", "a@b.c"}};
  const json empty_email = {{"email", ""}};
  const json none;
  struct Case {
    std::uint16_t status;
    const char* method;
    const char* path;
    json answer;
    AccountEffect effect;
  } cases[] = {
      {200, "GET", "/v1/account", with_email, {json("a@b.c"), false}},
      {200, "GET", "/v1/account", empty_email, {json(""), false}},
      {200, "GET", "/v1/account", json::object(), {json(), false}},
      {200, "GET", "/v1/account", json::array({with_email}), {json(), false}},
      {204, "DELETE", "/v1/account", none, {json(), true}},
      {200, "POST", "/v1/account", with_email, {json(), true}},
      {200, "POST", "/v1/auth/logout", none, {json(), true}},
      {200, "GET", "/v1/auth/logout", none, {}},
      {200, "post", "/v1/auth/logout", none, {}},
      {200, "POST", "/v1/auth/logout?all=1", none, {}},
      {200, "POST", "/v1/auth/logout/", none, {}},
      {401, "POST", "/v1/auth/logout", none, {}},
      {200, "POST", "/v1/auth/oidc", with_email, {json("a@b.c"), true}},
      {200, "POST", "/v1/auth/oidc", empty_email, {json(), true}},
      {201, "PUT", "/v1/auth/google/code", json::object(), {json(), true}},
      {299, "POST", "/v1/auth/email/verify", with_email, {json("a@b.c"), true}},
      {300, "POST", "/v1/auth/email/verify", with_email, {}},
      {200, "POST", "/v1/auth/email/start", with_email, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_effect(c.status, c.method, c.path, c.answer), c.effect)
        << c.method << " " << c.path << " " << c.status;
  }
}

class AccountApiTest : public ::testing::Test {
 protected:
  // Runs the coroutine to its end, so the host and the server can be inspected as soon as this
  // returns.
  Result<json> call(std::string method, std::string path, std::optional<json> body = std::nullopt) {
    return run_async(account_api(host_, std::move(method), std::move(path), std::move(body)));
  }

  // Counts requests rather than successes, so a fetch that was answered with 503 is included.
  std::size_t config_fetches() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/v1/config";
    return n;
  }

  // Must be declared before host_, which is built from it and has to be destroyed first.
  FakeAccountServer server_;
  TestHost host_{server_};
};

TEST_F(AccountApiTest, TheFirstCallRegistersAndLaterCallsReuseTheToken) {
  server_.set_email("");
  auto first = call("GET", "/v1/account");
  ASSERT_TRUE(first) << first.error().text();
  // The JSON library keeps object members sorted by name, so the dump is stable and "body" comes
  // before "code".
  EXPECT_EQ(first->dump(), R"({"body":{"devices":[],"email":""},"code":200})");
  ASSERT_TRUE(host_.device());
  EXPECT_EQ(host_.emails(), std::vector<json>{json("")});

  server_.set_email(std::nullopt);
  ASSERT_TRUE(call("GET", "/v1/account"));
  // An answer without an email is stored as null, unlike the empty string above.
  EXPECT_EQ(host_.emails().back(), json());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/devices");
  // Request 0 is the registration, which is what yields the token; the two account calls after it
  // must both carry that token.
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i].field("authorization"), "Bearer " + host_.device()->token);
  }
  EXPECT_EQ(server_.registrations().size(), 1u);
}

TEST_F(AccountApiTest, DeletingTheAccountClearsTheEmailAndRefetchesTheConfiguration) {
  auto reply = call("DELETE", "/v1/account");
  ASSERT_TRUE(reply) << reply.error().text();
  // A 204 answer has no content, and the caller sees that as a null body.
  EXPECT_EQ(reply->dump(), R"({"body":null,"code":204})");
  EXPECT_EQ(host_.emails(), std::vector<json>{json()});
  EXPECT_EQ(config_fetches(), 1u);
  // The host ends up with the verified payload itself, not with the signed envelope around it.
  EXPECT_EQ(host_.config(), server_.config_payload());
}

TEST_F(AccountApiTest, ASignInSurvivesAFailedConfigurationFetch) {
  ASSERT_TRUE(call("GET", "/v1/nothing"));  // registers
  // Only the configuration route fails, so the sign-in itself still succeeds.
  server_.set_route("GET", "/v1/config", [](const fake::RecordedRequest&) {
    return fake::CannedAnswer{503, "down"};
  });
  auto reply = call("POST", "/v1/auth/email/verify", json{{"code", "123456"}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->dump(), R"({"body":{"email":"user@example.com"},"code":200})");
  EXPECT_EQ(host_.emails().back(), json("user@example.com"));
  EXPECT_EQ(config_fetches(), 1u);
  // The fetch was tried and failed, yet the reply and the email above are those of a normal
  // sign-in.
  EXPECT_EQ(host_.config(), std::nullopt);
}

TEST_F(AccountApiTest, ErrorAnswersAreResultsAndChangeNothing) {
  // Registers the device, so the 401 prepared next goes to the logout and not to the registration.
  ASSERT_TRUE(call("GET", "/v1/nothing"));
  server_.answer_next({401, R"({"error":"expired"})"});
  auto reply = call("POST", "/v1/auth/logout");
  // An HTTP error status is still a result; only a call that gets no answer of its own is an
  // error.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"body":{"error":"expired"},"code":401})");
  EXPECT_TRUE(host_.emails().empty());
  EXPECT_EQ(config_fetches(), 0u);
}

TEST_F(AccountApiTest, FailuresCarryTheTextOfTheStepThatFailed) {
  // No device exists yet, so this answer is used up by the registration and the account request is
  // never sent.
  server_.answer_next({500, "no"});
  auto registration = call("GET", "/v1/account");
  ASSERT_FALSE(registration);
  EXPECT_EQ(registration.error().text(), "register: HTTP 500");
  EXPECT_FALSE(host_.device());

  ASSERT_TRUE(call("GET", "/v1/account"));  // the next call registers again
  // The device is registered by now, so the broken handshake hits the account request itself.
  server_.fault_next_connection(fake::ConnectionFault::CloseDuringHandshake);
  auto request = call("GET", "/v1/account");
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().text(), "tls handshake eof");

  TestHost unconfigured(server_);
  unconfigured.drop_backend();
  // The count taken before the call shows that a missing address is noticed without connecting.
  const auto before = server_.connections();
  auto no_backend = run_async(account_api(unconfigured, "GET", "/v1/account", std::nullopt));
  ASSERT_FALSE(no_backend);
  EXPECT_EQ(no_backend.error().text(), "no backend address");
  EXPECT_EQ(server_.connections(), before);
}

}  // namespace
}  // namespace zq::win
