/*
 * Checks the TLS client from configuration to finished handshake. The first tests look at the
 * trust anchors and the DNS name rule without a connection. The TlsConnectTest cases then start a
 * local relay each and run a TCP connect followed by tls_connect against it, varying the trusted
 * roots and the expected server name. The policy test does the same against a fresh peer per case.
 * Refusals are recognised by their error text, so a change of wording in the TLS error path breaks
 * these tests.
 */
#include "tunnel/tls_client.hpp"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <boost/asio/use_awaitable.hpp>

#include "tools/fake_account/tls_peer.hpp"
#include "tunnel/outbound.hpp"
#include "tunnel/tests/relay_fixture.hpp"

namespace zq::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TlsClientTest, ProductTrustsTheCompiledInPublicRoots) {
  auto config = build_tls_config();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  // A lower bound shows that the bundle was read well past its first blocks; the exact set is
  // compared in another test.
  EXPECT_GT(config->anchor_count(), 100u);
  EXPECT_EQ(config->sessions().size(), 0u);
}

// The DER form of every certificate of a PEM text.
std::set<std::string> certificates_in(std::string_view pem) {
  // A set makes the comparison independent of file order, and it folds duplicates into one entry,
  // so its size can be smaller than the number of PEM blocks.
  std::set<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, which is why each round
    // ends with OPENSSL_free.
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.emplace(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

TEST(TlsClientTest, CompiledInAnchorsAreExactlyTheDistributionsMozillaSet) {
  namespace fs = std::filesystem;
  const fs::path folder = ORLUNE_WEB_ROOTS_DIR;
  // The comparison needs the root folder on the build machine; where it is absent the test is
  // skipped, not failed.
  if (!fs::is_directory(folder)) GTEST_SKIP() << folder << " is not here";
  std::set<std::string> mozilla;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".crt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto found = certificates_in(text.str());
    // One certificate per file is required here because the file count is later compared with the
    // anchor count.
    ASSERT_EQ(found.size(), 1u) << entry.path();
    mozilla.insert(found.begin(), found.end());
    ++files;
  }
  const auto compiled_in = certificates_in(built_in_roots_pem());
  // Checked one by one first, so a root that is compiled in but not in the folder gets a readable
  // message. The equality check after it also catches roots that are missing from the program.
  for (const auto& anchor : compiled_in) EXPECT_TRUE(mozilla.count(anchor)) << "foreign anchor";
  EXPECT_EQ(compiled_in, mozilla);
  // The sets cannot show a repeated block: a bundle with one root twice gives the same set, but an
  // anchor count of files + 1.
  EXPECT_EQ(build_tls_config()->anchor_count(), files);
  std::cout << "compiled-in trust anchors: " << compiled_in.size() << "\n";
}

TEST(TlsClientTest, DnsNameRule) {
  const std::pair<const char*, bool> cases[] = {
      {"relay.example", true},
      {"localhost", true},
      {"a-b.c_d.example.", true},
      {"xn--d1acufc.xn--p1ai", true},
      {"127.0.0.1", false},
      {"::1", false},
      {"-bad.example", false},
      {"bad-.example", false},
      {"a..b", false},
      {"", false},
      {"has space.example", false},
      {"example.123", false},
      {"*.example", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_dns_name(name), valid) << name;
  // A label may hold 63 bytes, so 64 is the shortest that must fail.
  EXPECT_FALSE(is_valid_dns_name(std::string(64, 'a') + ".example"));
}

class TlsConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = *relay::TestRelay::start(rt_.executor(), testing::relay_options());
  }
  void TearDown() override { relay_->stop(); }

  // Connects to the relay and returns the stream or the first error. The TCP target is the relay's
  // endpoint whatever `name` says; the name matters only to TLS. The lambda captures nothing and
  // takes parameters by value, because those are kept in the coroutine's frame while captures
  // would live in the lambda object.
  Result<std::unique_ptr<TlsStream>> connect(TlsClientConfig tls, ServerName name) {
    return rt_.run([](asio::ip::tcp::endpoint ep, TlsClientConfig tls,
                      ServerName name) -> asio::awaitable<Result<std::unique_ptr<TlsStream>>> {
      auto socket = co_await outbound_connect_addr(ep);
      if (!socket) co_return std::move(socket).error();
      co_return co_await tls_connect(std::move(*socket), tls, name, rt::SystemClock::instance(),
                                     6s);
    }(relay_->endpoint(), std::move(tls), std::move(name)));
  }

  // Declared before relay_, so it is destroyed after it: the relay was started on this runtime's
  // executor.
  testing::RunTime rt_;
  std::shared_ptr<relay::TestRelay> relay_;
};

TEST_F(TlsConnectTest, NegotiatesH2WithADnsNameAndResumesLater) {
  // Kept in one variable because its copies share a session cache. A second configuration would
  // start with an empty cache and nothing could resume.
  auto tls = testing::test_tls();
  auto stream = connect(tls, ServerName{std::string("localhost")});
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(negotiated_alpn(**stream), "h2");
  EXPECT_FALSE(SSL_session_reused((*stream)->native_handle()));
  // TLS 1.3 tickets arrive after the handshake, with the first read (the server's SETTINGS).
  rt_.run([](TlsStream& s) -> asio::awaitable<void> {
    char buf[64];
    co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  }(**stream));
  ASSERT_GT(tls.sessions().size(), 0u);
  // The same name text is needed as before, since it is the cache key under which the ticket was
  // stored.
  auto again = connect(tls, ServerName{std::string("localhost")});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(SSL_session_reused((*again)->native_handle()));
}

TEST_F(TlsConnectTest, IpLiteralNeedsACertificateForThatAddress) {
  auto by_ip = connect(testing::test_tls(), ServerName{asio::ip::make_address("127.0.0.1")});
  ASSERT_TRUE(by_ip.has_value()) << by_ip.error().text();
  EXPECT_EQ(SSL_get_servername(by_ip->get()->native_handle(), TLSEXT_NAMETYPE_host_name), nullptr);
  // The TCP connection still goes to the relay, so the only thing that can fail here is the
  // certificate check for 127.0.0.2.
  auto wrong_ip = connect(testing::test_tls(), ServerName{asio::ip::make_address("127.0.0.2")});
  ASSERT_FALSE(wrong_ip.has_value());
  EXPECT_NE(wrong_ip.error().text().find("invalid peer certificate"), std::string::npos)
      << wrong_ip.error().text();
}

TEST_F(TlsConnectTest, CertificatesFromAnyOtherAuthorityAreRefused) {
  // A newly made authority that did not sign the relay's certificate, so the name matches and only
  // the chain is wrong.
  const auto other = fake::make_test_certificates();
  auto untrusted =
      connect(*build_tls_config_with_roots(other.ca_pem), ServerName{std::string("localhost")});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().text().find("invalid peer certificate"), std::string::npos)
      << untrusted.error().text();
  // The product's own trust: the relay's private root is not among the public ones.
  auto product = connect(*build_tls_config(), ServerName{std::string("localhost")});
  ASSERT_FALSE(product.has_value());
  EXPECT_NE(product.error().text().find("invalid peer certificate"), std::string::npos);
  // The reverse case: the authority is trusted, but the certificate does not cover this name.
  auto wrong_name = connect(testing::test_tls(), ServerName{std::string("relay.example")});
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_NE(wrong_name.error().text().find("invalid peer certificate"), std::string::npos);
}

TEST_F(TlsConnectTest, ExtraRootsTrustTheirAuthorityBesideTheBuiltInRoots) {
  auto extra = build_tls_config_with_extra_roots(testing::test_pki().ca_pem);
  ASSERT_TRUE(extra.has_value()) << extra.error().text();
  // The test authority's PEM holds one certificate, and it is added to the built-in anchors
  // instead of replacing them.
  EXPECT_EQ(extra->anchor_count(), build_tls_config()->anchor_count() + 1);
  auto stream = connect(*extra, ServerName{std::string("localhost")});
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  // The name check stays on.
  auto wrong_name = connect(*extra, ServerName{std::string("relay.example")});
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_NE(wrong_name.error().text().find("invalid peer certificate"), std::string::npos);

  // Text without any PEM block is a clean end with zero certificates, so the error is "no
  // certificate" and not the one for an unreadable block.
  auto empty = build_tls_config_with_extra_roots("# nothing\n");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "no certificate");
}

// Every case of the program's TLS policy, through the carriers' handshake.
TEST(TlsPolicyTest, CarriersRefuseWeakSuitesAndCommonNameOnlyCertificates) {
  testing::RunTime rt;
  for (const auto& c : fake::tls_policy_cases()) {
    // Each case trusts the very authority that signed its peer's certificate. A refusal therefore
    // comes from the suites or the certificate's form, not from an unknown root.
    const auto certificates = fake::make_test_certificates(c.certificate);
    fake::TlsPeer peer({certificates, c.tls12_suites});
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), peer.port());
    auto stream =
        rt.run([](asio::ip::tcp::endpoint at,
                  TlsClientConfig tls) -> asio::awaitable<Result<std::unique_ptr<TlsStream>>> {
          auto socket = co_await outbound_connect_addr(at);
          if (!socket) co_return std::move(socket).error();
          co_return co_await tls_connect(std::move(*socket), tls,
                                         ServerName{std::string("localhost")},
                                         rt::SystemClock::instance(), 6s);
        }(at, *build_tls_config_with_roots(certificates.ca_pem)));
    // Compared in both directions: a policy that refused everything would fail on the allowed
    // cases.
    EXPECT_EQ(stream.has_value(), c.allowed)
        << c.name << ": " << (stream ? "connected" : stream.error().text());
  }
}

}  // namespace
}  // namespace zq::tunnel
