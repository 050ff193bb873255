#include "tunnel/name_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/run_time.hpp"
#include "tunnel/tests/dns_server.hpp"
#include "tunnel/tests/relay_fixture.hpp"

namespace zq::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;
using testing::TestNameServer;

NameLookupSettings ask(const TestNameServer& server) { return {server.address()}; }

TEST(NameLookupTest, AnswersComeFromTheNameServerWithThePortAndUnknownNamesFail) {
  TestNameServer server({.a_records = {{"relay.test", "127.0.0.7"}}});
  testing::RunTime rt;
  auto found = rt.run(lookup_host("relay.test", 8443, ask(server)));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(*found, std::vector<tcp::endpoint>{tcp::endpoint(make_address("127.0.0.7"), 8443)});

  auto unknown = rt.run(lookup_host("nowhere.test", 443, ask(server)));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Other);
}

TEST(NameLookupTest, TheHostsFileAnswersBeforeAnyNameServer) {
  TestNameServer silent({.silent = true});
  testing::RunTime rt;
  auto found = rt.run(lookup_host("localhost", 80, ask(silent)));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_FALSE(found->empty());
  EXPECT_TRUE(found->front().address().is_loopback());
  EXPECT_EQ(silent.queries(), 0u);
}

TEST(NameLookupTest, LookupsRunSideBySide) {
  // The server answers neither until it has seen both: lookups made one after the other would
  // never finish.
  TestNameServer server(
      {.a_records = {{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.3"}}, .hold_until_names = 2});
  testing::RunTime rt;
  auto both = rt.run(
      [](NameLookupSettings s) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        using namespace asio::experimental::awaitable_operators;
        auto [a, b] = co_await (lookup_host("a.test", 1, s) && lookup_host("b.test", 1, s));
        co_return std::make_pair(a ? a->size() : 0, b ? b->size() : 0);
      }(ask(server)),
      20s);
  EXPECT_EQ(both, std::make_pair(std::size_t{1}, std::size_t{1}));
}

TEST(NameLookupTest, ADeadlineEndsALookupThatNeverGetsAnAnswer) {
  TestNameServer silent({.silent = true});
  rt::ManualClock clock;
  testing::RunTime rt;
  auto result = testing::spawn(
      rt.io(), rt::with_timeout(clock, 1s, lookup_host("relay.test", 443, ask(silent))));
  ASSERT_TRUE(testing::eventually([&] { return silent.queries() > 0; }));
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  // The resolver's own retries would take over a minute.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get().has_value());
}

TEST(NameLookupTest, ARunTimeShutsDownWithoutWaitingForALookup) {
  TestNameServer silent({.silent = true});
  rt::RunTime run_time(rt::RunTime::Options{.name = "lookup-test", .threads = 2});
  run_time.spawn([](NameLookupSettings s) -> asio::awaitable<void> {
    co_await lookup_host("relay.test", 443, s);
  }(ask(silent)));
  ASSERT_TRUE(testing::eventually([&] { return silent.queries() > 0; }));
  auto done = std::async(std::launch::async, [&] { run_time.shutdown(); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace zq::tunnel
