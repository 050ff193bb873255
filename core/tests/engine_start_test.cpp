// Engine start and stop over the fake platform: every step, its failure text and the rollback.
#include "core/engine_start.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "core/adapter.hpp"
#include "core/adapter_guid.hpp"
#include "platform/fake/queue_tun.hpp"
#include "platform/fake/recording_dns.hpp"
#include "platform/fake/recording_route_table.hpp"
#include "platform/socket_hook.hpp"
#include "proto/tests/test_hex.hpp"
#include "runtime/log.hpp"

namespace zq::core {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using platform::fake::QueueTunDriver;
using platform::fake::RecordingDns;
using platform::fake::RecordingRouteTable;
using namespace std::chrono_literals;

// The key pair comes from fixed seeds and the text is built once, in the initializer of the
// static, so each caller gets the same profile. server_pub is one unbroken hex string: 32 bytes of
// 0xc1, then the encapsulation key.
std::string test_profile() {
  static const std::string text = [] {
    proto::mlkem768::Seed d{}, z{};
    d[0] = 7;
    const auto pair = proto::mlkem768::generate_key_pair(d, z);
    return "relay=https://relay.test/t\nserver_pub=" + proto::test::to_hex(Bytes(32, 0xc1)) +
           proto::test::to_hex(pair.encaps_key.bytes()) +
           "\nclient_key=" + proto::test::to_hex(Bytes(32, 0x11)) + "\n";
  }();
  return text;
}

// A /0 row on interface 2, the index SetUp gives to eth0. expect_machine_untouched compares whole
// rows with ones built here, so SetUp has to use this function with the same gateways.
RouteRow physical_default(Family f, const char* gateway) {
  RouteRow r;
  r.family = f;
  r.ifindex = 2;
  r.destination = {platform::unspecified(f), 0};
  r.gateway = make_address(gateway);
  r.priority = 100;
  return r;
}

// The fake machine: one physical interface with default routes of both families.
struct FakeEngineMachine : ::testing::Test {
  // The platform shares the table, the DNS and the driver with the fixture. A test can therefore
  // set a fault before start() and read the recorded calls and the machine's state after it.
  void SetUp() override {
    table->put_link({2, "eth0", true, true, 1500, ""});
    table->put_route(physical_default(Family::V4, "192.0.2.1"));
    table->put_route(physical_default(Family::V6, "fe80::1"));
    // The path depends only on the process id. A GUID file left there by an earlier process with
    // the same id would change which adapter the start asks for.
    fs::remove_all(data_dir);
    platform.routes = table;
    platform.dns = dns;
    platform.data_dir = data_dir;
    platform.load_driver =
        [this](const fs::path& path) -> Result<std::shared_ptr<platform::TunDriver>> {
      // Counted before the path is checked, so a refused path is a load too and 0 means that the
      // loader was not reached.
      ++loads;
      if (path != "/dev/net/tun")
        return other_error(path.string() + ": No such file or directory (os error 2)");
      return std::shared_ptr<platform::TunDriver>(driver);
    };
    // Reports the link up before the first read, then sends each packet back to the device it came
    // from. A read of 0 bytes ends the loop and with it the task.
    main_task = [](EngineTask task) -> boost::asio::awaitable<void> {
      task.link->set_state(LinkState::Up);
      std::vector<std::uint8_t> buffer(1500);
      while (std::size_t n = co_await task.device->read(buffer)) {
        task.device->write(ByteView(buffer.data(), n));  // echo
      }
    };
  }
  // An engine that a test did not stop is a local of the test body, so it is already destroyed
  // when this runs. The adapter index is process-wide and goes back to 0 for the next test.
  void TearDown() override {
    fs::remove_all(data_dir);
    set_adapter_index(0);
    // A start installs the process-wide hook for good; later tests in this process dial without.
    platform::reset_socket_hook_for_tests();
  }

  // Uses main_task as it is at the time of the call, so a test that wants another main task
  // assigns the member first.
  Result<std::unique_ptr<Engine>> start(const std::string& profile = test_profile()) {
    return start_engine(platform, "/dev/net/tun", profile, main_task);
  }

  // Only the physical routes are left, the DNS is as before and no adapter is open.
  void expect_machine_untouched() {
    // The whole list is compared, so a leftover split route fails this just as a lost physical
    // route does.
    EXPECT_EQ(table->current_routes(Family::V4),
              std::vector{physical_default(Family::V4, "192.0.2.1")});
    EXPECT_EQ(table->current_routes(Family::V6),
              std::vector{physical_default(Family::V6, "fe80::1")});
    EXPECT_TRUE(dns->current().empty());
    // A test that took the last session from the driver releases it before it calls this check.
    EXPECT_EQ(driver->open_adapters(), 0u);
  }

  std::shared_ptr<RecordingRouteTable> table = std::make_shared<RecordingRouteTable>();
  std::shared_ptr<RecordingDns> dns = std::make_shared<RecordingDns>();
  // Built from table, so it must stay declared below it: members are initialized in declaration
  // order.
  std::shared_ptr<QueueTunDriver> driver = std::make_shared<QueueTunDriver>(table);
  fs::path data_dir = fs::temp_directory_path() / ("zq-engine-" + std::to_string(getpid()));
  EnginePlatform platform;
  EngineMain main_task;
  int loads = 0;
};

TEST_F(FakeEngineMachine, AStartBringsEverythingUpAndAStopTakesEverythingDown) {
  // Created before the start and kept past the stop, because the last message checked is the one
  // the stop writes.
  zq::log::Capture log;
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text();
  // One check for two things: if the first driver call used another GUID the index becomes 0, and
  // if the start did not set the process-wide index it is 0 as well. Both fail the next assertion.
  const auto index = driver->calls().at(0).guid == DEFAULT_ADAPTER_GUID ? adapter_index() : 0;
  ASSERT_NE(index, 0u);
  EXPECT_FALSE(fs::exists(adapter_guid_path(data_dir)));  // the default GUID is not written

  // The adapter with its addresses, MTU, split routes of both families and DNS.
  auto link = table->link(index);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->up);
  EXPECT_EQ(link->mtu, 1500u);
  auto v4 = *table->addresses(Family::V4);
  auto v6 = *table->addresses(Family::V6);
  EXPECT_EQ(v4.at(0).prefix, adapter_ipv4());
  EXPECT_EQ(v6.at(0).prefix, adapter_ipv6());
  EXPECT_EQ(table->current_routes(Family::V4).size(), 3u);  // default and two split routes
  EXPECT_EQ(table->current_routes(Family::V6).size(), 3u);
  // The order of the servers counts, since the vectors are compared element by element.
  EXPECT_EQ(dns->current(),
            (std::vector<IpAddress>{make_address("1.1.1.1"), make_address("8.8.8.8")}));
  EXPECT_TRUE((*engine)->route_set->is_on());

  // Packets go through the reader thread to the main task and back to the adapter.
  auto session = driver->last_session();
  ASSERT_TRUE(session);
  session->push_inbound(Bytes(60, 0x45));
  // The echo passes through other threads, so the test waits for one outbound packet, for at most
  // 10 seconds, before it takes the list.
  ASSERT_TRUE(session->wait_outbound(1, 10s));
  EXPECT_EQ(session->take_outbound().at(0), Bytes(60, 0x45));
  // Needs no wait: the main task sets the state before its first read, and the echo has already
  // come back.
  EXPECT_TRUE((*engine)->link->is_up());

  // The engine is moved into the stop and must not be used afterwards. The session is a shared
  // pointer of its own and can still be asked whether it was told to shut down.
  stop_engine(std::move(*engine));
  EXPECT_TRUE(log.contains(zq::log::Level::info, "engine: stopped", "zq_core::engine"));
  EXPECT_TRUE(session->shutdown_signalled());
  session.reset();
  expect_machine_untouched();
}

// The profile has a relay but no keys. It is refused before the driver is loaded, which is why
// loads stays 0 and no adapter call is recorded.
TEST_F(FakeEngineMachine, AProfileErrorTouchesNothing) {
  auto engine = start("relay=https://relay.test/t\n");
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind(), ErrorKind::InvalidInput);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(engine.error().text().rfind("profile: ", 0), 0u);
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(driver->calls().empty());
}

TEST_F(FakeEngineMachine, ADriverThatDoesNotLoadGivesTheLoadersMessage) {
  // Called directly because start() fixes the driver path. The loader's error must come through
  // unchanged, with no prefix of the engine's own.
  auto engine = start_engine(platform, "/missing/tun", test_profile());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind(), ErrorKind::Other);
  EXPECT_EQ(engine.error().text(), "/missing/tun: No such file or directory (os error 2)");
  EXPECT_TRUE(driver->calls().empty());
}

TEST_F(FakeEngineMachine, AnExistingAdapterIsOpenedWithoutAWarningOrANewGuid) {
  zq::log::Capture log;
  driver->set_existing("Orlune", platform::Guid{5, 6});
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text();
  // Exactly two driver calls, the second an Open. The opened adapter is accepted, so the start
  // does not go on to a new GUID and writes no file.
  ASSERT_EQ(driver->calls().size(), 2u);
  EXPECT_EQ(driver->calls()[1].kind, QueueTunDriver::Call::Open);
  EXPECT_FALSE(fs::exists(adapter_guid_path(data_dir)));
  EXPECT_FALSE(log.contains(zq::log::Level::warn, "adapter:"));
}

TEST_F(FakeEngineMachine, WhenCreatingAndOpeningFailANewGuidIsStoredAndUsedFromThenOn) {
  zq::log::Capture log;
  // Only the default GUID is refused, so creating under the new one works and the start as a whole
  // succeeds with a warning.
  driver->set_create_fails_for(DEFAULT_ADAPTER_GUID);
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text();
  EXPECT_TRUE(log.contains(zq::log::Level::warn,
                           "adapter: Failed to create adapter; creating it under a new GUID",
                           "zq_core::windows"));
  std::ifstream in(adapter_guid_path(data_dir), std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  // A GUID has 16 bytes, hence 32 hex digits. The exact size also rules out dashes, braces or a
  // final newline.
  ASSERT_EQ(stored.str().size(), 32u);
  EXPECT_EQ(stored.str().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The last driver call is the one that succeeded, so its GUID is the one that must be in the
  // file.
  const auto fresh = driver->calls().back().guid;
  EXPECT_EQ(platform::to_hex(fresh), stored.str());
  stop_engine(std::move(*engine));

  auto next = start();  // a quick second start: the old adapter is gone, the stored GUID is used
  ASSERT_TRUE(next) << next.error().text();
  // The default GUID is still refused here. Getting the same fresh value again shows that it was
  // read from the file and not generated a second time.
  EXPECT_EQ(driver->calls().back().guid, fresh);
  EXPECT_EQ(driver->calls().back().kind, QueueTunDriver::Call::Create);
}

TEST_F(FakeEngineMachine, AnAdapterThatCannotBeMadeAtAllFailsTheStart) {
  // This refuses every GUID, so the attempt under a new one fails too and the driver's own message
  // reaches the caller.
  driver->set_create_fails(true);
  auto engine = start();
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().text(), "Failed to create adapter");
  expect_machine_untouched();
}

// Each round makes one step fail and expects the text of that step. The rounds share one machine,
// so anything a failed start left behind would also show up in the rounds after it.
TEST_F(FakeEngineMachine, AFailedStepReleasesEverythingMadeBeforeIt) {
  struct Case {
    const char* what;
    std::function<void(FakeEngineMachine&)> fault;
    const char* text;
  } cases[] = {
      {"address", [](FakeEngineMachine& m) { m.table->set_address_fault(EACCES); },
       "address: Permission denied (os error 13)"},
      {"metric", [](FakeEngineMachine& m) { m.table->set_link_fault(EINVAL); },
       "interface metric: Invalid argument (os error 22)"},
      {"route",
       [](FakeEngineMachine& m) {
         // Only adding an IPv6 half route fails. The IPv4 pair goes in first, and removals return
         // 0, so the rollback can take that pair out again.
         m.table->set_route_fault([](const RouteRow& r, bool add) {
           return add && r.family == Family::V6 && r.destination.length == 1 ? ENOBUFS : 0;
         });
       },
       "route: No buffer space available (os error 105)"},
      {"dns", [](FakeEngineMachine& m) { m.dns->set_failure("dns: cannot write"); },
       "dns: cannot write"},
      {"session", [](FakeEngineMachine& m) { m.driver->set_session_fails(true); },
       "WintunStartSession failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault of the round before is still set on the shared fakes, so all of them are cleared
    // before this round sets its own.
    table->set_address_fault(0);
    table->set_link_fault(0);
    table->set_route_fault(nullptr);
    dns->set_failure("");
    driver->set_session_fails(false);
    c.fault(*this);
    auto engine = start();
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().text(), c.text);
    dns->set_failure("");
    expect_machine_untouched();
  }
}

TEST_F(FakeEngineMachine, TheSocketHookOfTheFirstStartStays) {
  // With the hook cleared first, the pointer read after the start must come from that start. The
  // later checks compare pointers, so a new but equal hook would fail them.
  platform::reset_socket_hook_for_tests();
  auto first = start();
  ASSERT_TRUE(first);
  const auto* hook = platform::socket_hook();
  ASSERT_NE(hook, nullptr);
  stop_engine(std::move(*first));
  EXPECT_EQ(platform::socket_hook(), hook);  // a stop leaves it
  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ(platform::socket_hook(), hook);
}

TEST_F(FakeEngineMachine, AMainTaskThatEndsLeavesTheLinkStoppedAndTheStopStillCleansUp) {
  // Must be assigned before start(), which hands the member to the engine.
  main_task = draining_engine_main;
  auto engine = start();
  ASSERT_TRUE(engine);
  auto session = driver->last_session();
  session->fail_receive();  // the reader ends, the stack sees end of input
  // The state changes on another thread, so it is polled: 500 rounds of 10 ms give up after about
  // 5 seconds. State 2 is the stopped one, and the check below tells whether the loop ended by it
  // or by running out.
  for (int i = 0; i < 500 && (*engine)->link->state.load() != 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state_word((*engine)->link->state.load()), "stopped");
  session.reset();
  stop_engine(std::move(*engine));
  expect_machine_untouched();
}

}  // namespace
}  // namespace zq::core
