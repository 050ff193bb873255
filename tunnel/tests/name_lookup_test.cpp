/*
 * Runs host name lookups against a name server inside the test program, which can answer, stay
 * silent or hold its answers back. Most tests pass that server's address in the settings; one uses
 * the default settings instead and lays its own resolver and hosts files over the system's in a
 * private namespace. The server's record of queries shows where an answer came from, and tells the
 * deadline and shutdown tests when a lookup is really under way.
 */
#include "tunnel/name_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/testing/test_namespace.hpp"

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
  // A lookup that asked this server would get no answer and would raise the query count.
  TestNameServer silent({.silent = true});
  testing::RunTime rt;
  auto found = rt.run(lookup_host("localhost", 80, ask(silent)));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_FALSE(found->empty());
  EXPECT_TRUE(found->front().address().is_loopback());
  EXPECT_EQ(silent.queries(), 0u);
}

// Runs `body` on a thread of its own inside `ns`, in a mount namespace of its own where `files`
// (path on this machine -> content) are laid over the machine's files.
template <class F>
void with_system_files(const platform::testing::TestNamespace& ns,
                       const std::vector<std::pair<std::string, std::string>>& files, F body) {
  // The process and thread ids keep test programs running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zq-lookup-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid()));
  std::filesystem::create_directories(dir);
  // Namespace changes apply to the calling thread, so a thread of its own leaves the test's main
  // thread untouched. A failed ASSERT returns from this lambda only: `body` is skipped, but the
  // join and the clean-up still happen.
  std::thread([&] {
    platform::testing::Entered inside(ns);
    ASSERT_TRUE(inside.ok());
    // Mount changes stay with this thread: it has a mount namespace of its own.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // A new mount namespace can still share mount events with the one it was copied from. Without
    // making everything private first, the bind mounts below could spread to the whole machine.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto copy = dir / std::to_string(i);
      // The temporary stream closes at the end of this statement, so the content is written out
      // before the file is mounted.
      std::ofstream(copy) << files[i].second;
      ASSERT_EQ(::mount(copy.c_str(), files[i].first.c_str(), nullptr, MS_BIND, nullptr), 0)
          << files[i].first << ": " << std::strerror(errno);
    }
    body();
  }).join();
  std::filesystem::remove_all(dir);
}

TEST(NameLookupTest, TheSystemsResolverFileAndHostsFileAreHonoured) {
  auto ns = platform::testing::TestNamespace::create();
  if (!ns) GTEST_SKIP() << platform::testing::TestNamespace::skip_reason();
  with_system_files(
      *ns,
      {{"/etc/resolv.conf", "nameserver 127.0.0.1\n"},
       {"/etc/hosts", "127.0.0.1 localhost\n127.0.0.9 pinned.test\n"}},
      [] {
        // Started here, the server's thread is in the namespace too.
        TestNameServer server({.a_records = {{"relay.test", "127.0.0.7"}}, .port = 53});
        boost::asio::io_context io;
        // No settings are passed, so the lookup relies on the system's files, and io.run() drives
        // it from this thread, which sees the overlaid ones. The resolver file can name only an
        // address, which is why the server has to listen on port 53.
        auto named = testing::spawn(io, lookup_host("relay.test", 443));
        auto pinned = testing::spawn(io, lookup_host("pinned.test", 443));
        io.run();
        auto a = named.get();
        ASSERT_TRUE(a.has_value()) << a.error().text();
        EXPECT_EQ(*a, std::vector<tcp::endpoint>{tcp::endpoint(make_address("127.0.0.7"), 443)});
        auto b = pinned.get();
        ASSERT_TRUE(b.has_value()) << b.error().text();
        EXPECT_EQ(*b, std::vector<tcp::endpoint>{tcp::endpoint(make_address("127.0.0.9"), 443)});
        EXPECT_TRUE(server.asked("relay.test"));
        EXPECT_FALSE(server.asked("pinned.test"));  // the hosts file answered
      });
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
        // Each lookup yields its number of addresses, or 0 on failure, so a result of 1 and 1
        // means that both were answered.
        auto [a, b] = co_await (lookup_host("a.test", 1, s) && lookup_host("b.test", 1, s));
        co_return std::make_pair(a ? a->size() : 0, b ? b->size() : 0);
      }(ask(server)),
      20s);
  EXPECT_EQ(both, std::make_pair(std::size_t{1}, std::size_t{1}));
}

TEST(NameLookupTest, ADeadlineEndsALookupThatNeverGetsAnAnswer) {
  TestNameServer silent({.silent = true});
  // Time for the deadline moves only through advance(), so the 50 ms of real waiting below cannot
  // expire it.
  rt::ManualClock clock;
  testing::RunTime rt;
  auto result = testing::spawn(
      rt.io(), rt::with_timeout(clock, 1s, lookup_host("relay.test", 443, ask(silent))));
  // Makes sure the lookup is waiting for the server before the clock moves, so the deadline ends a
  // lookup in progress.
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
  // Without this wait, shutdown could come before the lookup had begun and would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return silent.queries() > 0; }));
  // Shutdown runs on another thread so that this one can time it. The future waits for it when
  // destroyed, which happens before run_time goes, as `done` is declared later.
  auto done = std::async(std::launch::async, [&] { run_time.shutdown(); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace zq::tunnel
