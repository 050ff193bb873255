/*
 * Runs one HTTPS request per policy case against a local TLS peer and checks that the updater's
 * TLS settings accept or refuse the connection as the case says.
 */
#include "app/update/fetch.hpp"

#include <gtest/gtest.h>

#include "runtime/tests/spawn_util.hpp"
#include "tools/fake_account/tls_peer.hpp"

namespace zq::app {
namespace {

TEST(UpdateFetchTlsPolicy, RefusesWeakSuitesAndCommonNameOnlyCertificates) {
  for (const auto& c : fake::tls_policy_cases()) {
    const auto certificates = fake::make_test_certificates(c.certificate);
    fake::TlsPeer peer({certificates, c.tls12_suites});
    FetchSettings settings;
    auto tls = make_update_tls(certificates.ca_pem);
    ASSERT_TRUE(tls) << tls.error().text();
    settings.tls = *tls;
    auto reply = rt::testing::run_async(http_get(
        "https://localhost:" + std::to_string(peer.port()) + "/", "application/json", settings));
    // The case name is printed so that a failing row can be told apart, and the loop goes on to
    // the rest.
    EXPECT_EQ(reply.has_value(), c.allowed)
        << c.name << ": " << (reply ? "answered" : reply.error().text());
    if (reply) EXPECT_EQ(reply->status, 204u) << c.name;
  }
}

}  // namespace
}  // namespace zq::app
