/*
 * Checks the run markers on their own first, then as part of a whole service run. The marker
 * functions are called directly on a temporary folder. The fixture then starts run_service on a
 * real run time and hands back a future, while the test talks to the service as a client over its
 * socket. Cancelling the token ends the run, after which the future yields its status. The outcome
 * is read from the fakes' journal, the log file and the marker files.
 */
#include "service/run_routine.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include "runtime/cancel.hpp"

#include "core/service_log.hpp"
#include "platform/testing/files.hpp"
#include "runtime/log.hpp"
#include "service/tests/fakes.hpp"
#include "service/tests/test_support.hpp"

namespace zq::win {
namespace {

using Level = log::Level;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

using platform::testing::read_file;

TEST(RunMarkers, RevealAnEndWithoutTheOrderlyStop) {
  test::TempDir dir;
  log::Capture capture(Level::info);
  // A first start on a clean machine.
  EXPECT_FALSE(mark_run_start(dir.path(), 1700000000));
  EXPECT_TRUE(fs::exists(dir / "running"));
  EXPECT_FALSE(fs::exists(dir / "last-crash"));
  EXPECT_TRUE(capture.events().empty());
  mark_run_end(dir.path());
  EXPECT_FALSE(fs::exists(dir / "running"));

  // A run that left its marker behind.
  EXPECT_FALSE(mark_run_start(dir.path(), 1700000000));
  // The marker from the start above is still there, so this start reports an abnormal end.
  // last-crash gets the time passed to this start, 1700000123, not the 1700000000 of the run that
  // broke off.
  EXPECT_TRUE(mark_run_start(dir.path(), 1700000123));
  EXPECT_EQ(read_file(dir / "last-crash"), "1700000123");
  EXPECT_TRUE(fs::exists(dir / "running"));
  EXPECT_TRUE(capture.contains(Level::warn, "service: the previous run ended abnormally",
                               "zq_windows::service"));
  // Rewritten at the next such start; a clock before 1970 reads 0.
  EXPECT_TRUE(mark_run_start(dir.path(), -5));
  EXPECT_EQ(read_file(dir / "last-crash"), "0");

  // A folder that cannot be written loses the markers, nothing else.
  EXPECT_FALSE(mark_run_start(dir / "missing" / "deeper", 1));
  mark_run_end(dir / "missing" / "deeper");
}

// The run routine on a run time of two threads, with fakes for the engine and routing table.
class RunRoutineTest : public ::testing::Test {
 protected:
  RunRoutineTest() {
    core::reset_log_state_for_tests();
    settings_.data_dir = dir_.path();
    settings_.pipe.socket_path = dir_ / "orlune.sock";
    settings_.pipe.group = "";
    // Two stale routes make the start-up cleanup visible, both as a journal entry and as a warning
    // in the log.
    fake_.network->set_stale(2);
  }
  ~RunRoutineTest() override {
    // The run time is shut down before the log state is reset. It is also declared last, so it is
    // destroyed first, while the fakes and settings still exist.
    runtime_.shutdown();
    core::reset_log_state_for_tests();
  }

  // Returns at once; the future completes when the routine ends, which for a healthy service takes
  // a cancelled token. The clock is fixed so that no test depends on the real time.
  std::future<Status> start(const rt::CancellationToken& stop) {
    return asio::co_spawn(runtime_.make_strand(),
                          run_service(settings_, fake_.context(), "/opt/wintun.dll", runtime_,
                                      stop.cancelled(), [] { return std::int64_t{1700000000}; }),
                          asio::use_future);
  }

  test::TempDir dir_;
  ServiceSettings settings_;
  test::FakeService fake_;
  rt::RunTime runtime_{{.name = "run-test", .threads = 2, .blocking_threads = 4}};
};

TEST_F(RunRoutineTest, ServesThePipeUntilStoppedThenStopsTheEngine) {
  rt::CancellationToken stop;
  auto run = start(stop);
  ASSERT_TRUE(test::wait_for_service(settings_.pipe.socket_path));
  EXPECT_TRUE(fs::exists(dir_ / "running"));

  test::Client client(settings_.pipe.socket_path);
  EXPECT_EQ(client.exchange(R"({"cmd":"connect","profile":"p","exclude":["10.0.0.0/8"]})"),
            R"({"ok":true})");
  EXPECT_EQ(
      client.exchange(R"({"cmd":"status"})"),
      R"({"ok":true,"state":"connecting","detail":"connecting tcp=0 udp=0 min_rx=0KB min_tx=0KB rxq=0KB heap=0KB"})");

  stop.cancel();
  // The bounded wait turns a stop that hangs into a test failure instead of blocking in get().
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  // The order matters here: the bypass route is added after the engine starts and deleted after it
  // stops.
  EXPECT_EQ(fake_.journal(),
            (Strings{"delete stale routes", "engine 1 start p /opt/wintun.dll",
                     "bypass add 10.0.0.0/8", "engine 1 stop", "bypass delete 10.0.0.0/8"}));
  EXPECT_FALSE(fs::exists(dir_ / "running"));
  EXPECT_FALSE(fs::exists(settings_.pipe.socket_path));
  EXPECT_FALSE(fs::exists(dir_ / "last-crash"));

  const std::string log = read_file(dir_ / "service.log");
  std::vector<std::string> lines;
  std::istringstream in(log);
  // Cuts each line after the "Z " that ends its timestamp, leaving the level with its leading
  // space, as in " INFO service: started".
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("Z ") + 2));
  EXPECT_EQ(lines, (Strings{" INFO service: started",
                            " WARN service: removed 2 routes left by an earlier run",
                            " INFO service: connected", " INFO service: stopped"}));
  // The connection is still open; the service behind it has ended.
  EXPECT_EQ(client.exchange(R"({"cmd":"connect","profile":"q"})"),
            R"({"ok":false,"error":"service: stopping"})");
}

TEST_F(RunRoutineTest, ASecondServiceFailsBeforeTouchingTheFirstOnesState) {
  rt::CancellationToken stop;
  auto first = start(stop);
  ASSERT_TRUE(test::wait_for_service(settings_.pipe.socket_path));
  // Reading the journal also empties it, so the check below sees just what the second service did.
  fake_.journal();

  rt::CancellationToken never;
  Status second = start(never).get();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), fmt::format("control pipe {}: another service is running",
                                               settings_.pipe.socket_path.string()));
  EXPECT_TRUE(fake_.journal().empty());  // no stale-route cleanup under the running service
  // Had the second service marked its start, it would have found this marker and written
  // last-crash; had it marked its end, the marker would be gone.
  EXPECT_TRUE(fs::exists(dir_ / "running"));
  EXPECT_FALSE(fs::exists(dir_ / "last-crash"));

  test::Client client(settings_.pipe.socket_path);
  EXPECT_EQ(client.exchange(R"({"cmd":"status"})"), R"({"ok":true,"state":"disconnected"})");
  stop.cancel();
  EXPECT_TRUE(first.get().has_value());
}

}  // namespace
}  // namespace zq::win
