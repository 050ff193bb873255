/*
 * Checks parse_tunnel_url with two tables: URLs that are accepted, with the parts they must yield,
 * and URLs that are refused, with the exact error text. Dial address, TLS server name and HTTP
 * authority are compared separately because they can differ for one URL. No connection is made.
 */
#include "tunnel/tunnel_url.hpp"

#include <gtest/gtest.h>

#include "tunnel/tests/relay_fixture.hpp"

namespace zq::tunnel {
namespace {

using boost::asio::ip::make_address;

// One accepted URL and its expected parts. An empty `dial` means the address to dial comes from
// the URL; otherwise it must equal the override.
struct UrlCase {
  const char* url;
  std::optional<const char*> dial;
  const char* dial_addr;
  std::variant<std::string, boost::asio::ip::address> server_name;
  const char* authority;
  const char* path;
};

TEST(TunnelUrlTest, TakesTheUrlApart) {
  // Without a port, 443 is added to the dial address but not to the authority. An IPv6 host keeps
  // its brackets in both, while the server name becomes a plain address. User info is dropped, and
  // so is the query: "/x?y=1" gives "/x". An override changes only the dial address and is taken
  // unread.
  const UrlCase cases[] = {
      {"https://relay.example/t",
       {},
       "relay.example:443",
       std::string("relay.example"),
       "relay.example",
       "/t"},
      {"HTTPS://relay.example:8443",
       {},
       "relay.example:8443",
       std::string("relay.example"),
       "relay.example:8443",
       "/"},
      {"https://[2001:db8::1]/x?y=1",
       {},
       "[2001:db8::1]:443",
       make_address("2001:db8::1"),
       "[2001:db8::1]",
       "/x"},
      {"https://[::1]:9000/", {}, "[::1]:9000", make_address("::1"), "[::1]:9000", "/"},
      {"https://192.0.2.7/t", {}, "192.0.2.7:443", make_address("192.0.2.7"), "192.0.2.7", "/t"},
      {"https://user:pw@relay.example/t",
       {},
       "relay.example:443",
       std::string("relay.example"),
       "relay.example",
       "/t"},
      {"https://relay.example/t", "127.0.0.1:4433", "127.0.0.1:4433", std::string("relay.example"),
       "relay.example", "/t"},
      {"https://relay.example/t", "not even checked", "not even checked",
       std::string("relay.example"), "relay.example", "/t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto config =
        parse_tunnel_url(c.url, c.dial ? std::optional<std::string_view>(*c.dial) : std::nullopt,
                         testing::test_tls());
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->dial_addr, c.dial_addr);
    EXPECT_EQ(config->server_name.value, c.server_name);
    EXPECT_EQ(config->request_authority(), c.authority);
    EXPECT_EQ(config->request_path(), c.path);
    EXPECT_EQ(config->request_scheme(), "https");  // also for a URL written in capitals
    // Parsing supplies the slot, but with no sender in it yet.
    EXPECT_FALSE(config->sender_slot->sender.has_value());
  }
}

TEST(TunnelUrlTest, RefusesUnusableUrlsWithTheFirstFault) {
  // 22 + 65600 = 65622 bytes, and well formed apart from the length.
  const std::string too_long = "https://relay.example/" + std::string(65600, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty string"},
      {too_long, "uri too long"},
      {"http://relay.example/t", "tunnel url must be https://"},
      {"relay.example:443", "tunnel url must be https://"},
      {"/just/a/path", "tunnel url must be https://"},
      {"http:///no-host", "tunnel url must be https://"},  // the scheme is reported first
      {"https:///no-host", "url without host"},
      {"https://bad_host!/t", "invalid dns name"},
      {"https://relay.example:99999/t", "invalid port"},
  };
  for (const auto& [url, text] : cases) {
    // Shortened so that the oversized URL does not flood the output; substr(0, 60) is also valid
    // on the empty string.
    SCOPED_TRACE(url.substr(0, 60));
    auto config = parse_tunnel_url(url, std::nullopt, testing::test_tls());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ErrorKind::Other);
    EXPECT_EQ(config.error().text(), text);
  }
  // Only the error kind is fixed for a space in the host; the text is left open.
  auto bad = parse_tunnel_url("https://relay example/", std::nullopt, testing::test_tls());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace zq::tunnel
