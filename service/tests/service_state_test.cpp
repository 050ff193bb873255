/*
 * Drives handle_request, health_tick and end_service against a fake context and checks the
 * serialised JSON replies, the fake's journal of engine and bypass actions, and the captured log.
 * Reading the journal also empties it, so each comparison covers only what happened since the
 * previous read. The last two tests build their own state, whose engine starts wait on a gate;
 * they hold a connect or disconnect open and look at what other threads can do meanwhile.
 * `lifecycle` is held during that time, while status requests and health ticks still get through.
 */
#include "service/service_state.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/service_log.hpp"
#include "runtime/log.hpp"
#include "service/tests/fakes.hpp"

namespace zq::win {
namespace {

using Level = log::Level;
using Strings = std::vector<std::string>;

class ServiceStateTest : public ::testing::Test {
 protected:
  Response run(const Request& request) {
    return handle_request(state_, "/opt/orlune/wintun.dll", request);
  }
  std::string reply(const Request& request) { return serialize_response(run(request)); }
  static Request connect(std::string profile, std::vector<std::string> exclude = {}) {
    return {Request::Connect{std::move(profile), std::move(exclude)}};
  }

  // The fake context whose engine starts block until `gate` is released.
  ServiceContext gated_start(const std::shared_future<void>& gate) {
    ServiceContext context = fake_.context();
    // The init-capture copies the original starter before the assignment replaces it, so the
    // wrapper calls that one and not itself. The gate is a shared future because every start waits
    // on it; once released, later starts pass straight through.
    context.start_engine = [gate, starter = context.start_engine](const EngineStart& start) {
      gate.wait();
      return starter(start);
    };
    return context;
  }

  // Must stay ahead of state_, whose initialiser calls fake_.context(); members are built in
  // declaration order and destroyed in reverse.
  test::FakeService fake_;
  ServiceState state_{fake_.context()};
};

TEST_F(ServiceStateTest, ConnectReplacesTheEngineAndDisconnectStopsIt) {
  log::Capture capture(Level::info);
  EXPECT_EQ(reply({Request::Status{}}), R"({"ok":true,"state":"disconnected"})");
  EXPECT_EQ(reply({Request::Disconnect{}}), R"({"ok":true})");

  EXPECT_EQ(reply(connect("one", {"10.0.0.0/8"})), R"({"ok":true})");
  EXPECT_EQ(fake_.journal(),
            (Strings{"engine 1 start one /opt/orlune/wintun.dll", "bypass add 10.0.0.0/8"}));
  EXPECT_EQ(
      reply({Request::Status{}}),
      R"({"ok":true,"state":"connecting","detail":"connecting tcp=0 udp=0 min_rx=0KB min_tx=0KB rxq=0KB heap=0KB"})");

  // A second connect stops the first engine (its path check and bypass routes with it) first.
  EXPECT_EQ(reply(connect("two")), R"({"ok":true})");
  EXPECT_EQ(fake_.journal(), (Strings{"engine 1 stop", "bypass delete 10.0.0.0/8",
                                      "engine 2 start two /opt/orlune/wintun.dll"}));
  // The fake keeps the path checks in start order, so the flag of engine 1 can still be read after
  // that engine is gone.
  EXPECT_TRUE(fake_.path_checks[0]->stop.load());
  EXPECT_FALSE(fake_.path_checks[1]->stop.load());

  EXPECT_EQ(reply({Request::Disconnect{}}), R"({"ok":true})");
  EXPECT_EQ(fake_.journal(), (Strings{"engine 2 stop"}));
  EXPECT_EQ(reply({Request::Disconnect{}}), R"({"ok":true})");
  EXPECT_TRUE(fake_.journal().empty());

  std::vector<std::string> messages;
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.target, "zq_windows::service");
    messages.push_back(event.message);
  }
  // Two connects and one disconnect give three messages: the stop of engine 1 inside the second
  // connect is not logged as a disconnect, and neither are the two disconnects that found no
  // engine.
  EXPECT_EQ(messages,
            (Strings{"service: connected", "service: connected", "service: disconnected"}));
}

TEST_F(ServiceStateTest, AFailedConnectLeavesNoEngine) {
  ASSERT_EQ(reply(connect("one", {"10.0.0.0/8"})), R"({"ok":true})");
  fake_.journal();
  fake_.control->start_error = invalid_input("profile: missing server_pub");

  log::Capture capture(Level::info);
  EXPECT_EQ(reply(connect("broken", {"192.168.0.0/16"})),
            R"({"ok":false,"error":"profile: missing server_pub"})");
  // The start fails before it adds any bypass route.
  EXPECT_EQ(fake_.journal(), (Strings{"engine 1 stop", "bypass delete 10.0.0.0/8",
                                      "start failed: profile: missing server_pub"}));
  EXPECT_TRUE(capture.contains(Level::err, "service: connect failed: profile: missing server_pub",
                               "zq_windows::service"));
  EXPECT_FALSE(capture.contains(Level::info, "service: disconnected"));
  // The old engine was stopped before the new start was tried, so a failed connect ends with no
  // engine at all, not with a return to "one".
  EXPECT_EQ(reply({Request::Status{}}), R"({"ok":true,"state":"disconnected"})");
}

TEST_F(ServiceStateTest, StatusShowsDirectWhileTheRoutesAreOff) {
  ASSERT_EQ(reply(connect("one")), R"({"ok":true})");
  fake_.set_status("up tcp=3 udp=1 min_rx=12KB min_tx=3KB rxq=0KB heap=0KB");
  EXPECT_EQ(
      reply({Request::Status{}}),
      R"({"ok":true,"state":"up","detail":"up tcp=3 udp=1 min_rx=12KB min_tx=3KB rxq=0KB heap=0KB"})");
  // Set by hand, without supervision, to isolate the status reply: only the first word of the
  // detail is replaced, so "up tcp=3 ..." becomes "direct tcp=3 ...".
  state_.engine->routes_off = true;
  EXPECT_EQ(
      reply({Request::Status{}}),
      R"({"ok":true,"state":"direct","detail":"direct tcp=3 udp=1 min_rx=12KB min_tx=3KB rxq=0KB heap=0KB"})");
  fake_.set_status("stopped");
  EXPECT_EQ(reply({Request::Status{}}), R"({"ok":true,"state":"direct","detail":"direct "})");
}

TEST(StateWord, IsTheFirstWordOrDisconnected) {
  // Leading whitespace is skipped and blank input counts as disconnected. The escaped case puts
  // multi-byte UTF-8 spaces around "up", so splitting on ASCII blanks alone would not pass.
  const std::pair<std::string, std::string> cases[] = {
      {"up tcp=1", "up"},     {"direct ", "direct"},    {"  \t connecting x", "connecting"},
      {"", "disconnected"},   {" \n ", "disconnected"}, {"\xc2\xa0up\xe2\x80\x83tcp", "up"},
      {"stopped", "stopped"},
  };
  for (const auto& [detail, word] : cases) EXPECT_EQ(state_word(detail), word) << detail;
}

TEST_F(ServiceStateTest, LogsAreHandedOutOnce) {
  // The log state outlives a single test, so it is reset before and after; otherwise lines from
  // other tests could show up in the first reply.
  core::reset_log_state_for_tests();
  core::init_logging();
  log::info("zq_windows::service", "first \"quoted\" line");
  const Response first = run({Request::Logs{}});
  log::warn("zq_windows::service", "second line");
  const Response second = run({Request::Logs{}});
  const Response third = run({Request::Logs{}});
  core::reset_log_state_for_tests();

  EXPECT_EQ(first.logs, " INFO first \"quoted\" line");
  EXPECT_EQ(second.logs, " WARN second line");
  EXPECT_EQ(serialize_response(third), R"({"ok":true,"logs":""})");
}

TEST_F(ServiceStateTest, TheHealthTickSkipsWhileARequestRuns) {
  ASSERT_EQ(reply(connect("one")), R"({"ok":true})");
  fake_.journal();
  // Gives the tick real work. The skipped tick must leave the change undetected so that the next
  // one still finds it; with no excluded ranges the only action is a reconnect.
  fake_.network->set_routes({PhysicalRoute{3, 3}, std::nullopt});
  {
    std::lock_guard request(state_.mutex);
    EXPECT_FALSE(health_tick(state_));
  }
  EXPECT_TRUE(fake_.journal().empty());
  EXPECT_TRUE(health_tick(state_));
  EXPECT_EQ(fake_.journal(), (Strings{"engine 1 reconnect"}));
}

TEST_F(ServiceStateTest, TheEndWaitsForARunningConnectAndStopsItsEngine) {
  std::promise<void> release;
  ServiceState state(gated_start(release.get_future().share()));

  auto request =
      std::async(std::launch::async, [&] { return handle_request(state, "w", connect("late")); });
  while (state.lifecycle.try_lock()) state.lifecycle.unlock();  // the request holds it now
  // Started only once the connect is seen holding `lifecycle`. Otherwise the end could get in
  // first and the connect would be refused with "service: stopping".
  auto end = std::async(std::launch::async, [&] { end_service(state); });
  EXPECT_EQ(end.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(serialize_response(request.get()), R"({"ok":true})");
  end.get();
  EXPECT_EQ(fake_.journal(), (Strings{"engine 1 start late w", "engine 1 stop"}));

  // Nothing starts once the end has begun.
  EXPECT_EQ(serialize_response(handle_request(state, "w", connect("after"))),
            R"({"ok":false,"error":"service: stopping"})");
  EXPECT_TRUE(fake_.journal().empty());
}

// An engine that takes long to start or stop holds up only the next connect or disconnect: status,
// logs and the health tick go on meanwhile.
TEST_F(ServiceStateTest, StatusAnswersWhileAnEngineStartsOrStops) {
  std::promise<void> release_start, release_stop;
  std::shared_future<void> stop_gate = release_stop.get_future().share();
  ServiceState state(gated_start(release_start.get_future().share()));
  auto status = [&] {
    auto answer = std::async(std::launch::async, [&] {
      return serialize_response(handle_request(state, "w", {Request::Status{}}));
    });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer.get();
  };

  auto connecting =
      std::async(std::launch::async, [&] { return handle_request(state, "w", connect("one")); });
  while (state.lifecycle.try_lock()) state.lifecycle.unlock();  // the connect is under way
  // The engine becomes visible in the state only after its start returns, so status still reports
  // disconnected.
  EXPECT_EQ(status(), R"({"ok":true,"state":"disconnected"})");
  EXPECT_TRUE(health_tick(state));
  release_start.set_value();
  EXPECT_EQ(serialize_response(connecting.get()), R"({"ok":true})");
  EXPECT_NE(status().find(R"("state":"connecting")"), std::string::npos);

  fake_.control->stopping = [&] { stop_gate.wait(); };
  auto disconnecting = std::async(
      std::launch::async, [&] { return handle_request(state, "w", {Request::Disconnect{}}); });
  while (state.lifecycle.try_lock()) state.lifecycle.unlock();
  // The engine has already left the state although its stop is still blocked; only the
  // disconnect's own reply waits for the stop to end.
  EXPECT_EQ(status(), R"({"ok":true,"state":"disconnected"})");
  EXPECT_EQ(disconnecting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  release_stop.set_value();
  EXPECT_EQ(serialize_response(disconnecting.get()), R"({"ok":true})");
  EXPECT_EQ(fake_.journal(), (Strings{"engine 1 start one w", "engine 1 stop"}));
}

}  // namespace
}  // namespace zq::win
