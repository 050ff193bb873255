/*
 * Checks the path check from the bytes of its DNS probe up to whole probes over UDP. The loop
 * tests replace the probe and the sleep with callbacks, so they run on the test's own thread and
 * wait for nothing; the loop and its owner share the failure count and the enabled and stop flags.
 * The probe tests send real datagrams to resolvers on loopback, each with its own thread and a
 * port picked by the system, so no outside network is needed.
 */
#include "service/path_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "runtime/log.hpp"

namespace zq::win {
namespace {

using namespace std::chrono_literals;
using Level = log::Level;

TEST(PathCheck, BuildsAStandardQuery) {
  const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',
                          3,    'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(build_probe_query("example.com", 0x1234), expected);
  EXPECT_EQ(probe_identifier(0), 0);
  // The two halves of the number are folded together by XOR: 0x5678 ^ 0x1234 gives 0x444c.
  EXPECT_EQ(probe_identifier(0x12345678), 0x5678 ^ 0x1234);
  EXPECT_EQ(probe_identifier(999'999'999), (999'999'999u ^ (999'999'999u >> 16)) & 0xffff);
}

TEST(PathCheck, AcceptsAnyAnswerToItsQuery) {
  // A bare 12-byte header is enough, although its counts announce a question and an answer. The
  // top bit of the third byte, 0x81, marks it as a response.
  Bytes answer = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_TRUE(probe_answer_accepted(answer, 0x1234));
  Bytes no_such_name = answer;
  // Even a refusal to resolve the name shows that the query and its answer got through.
  no_such_name[3] = 0x83;  // NXDOMAIN
  EXPECT_TRUE(probe_answer_accepted(no_such_name, 0x1234));
  EXPECT_FALSE(probe_answer_accepted(answer, 0x1235));
  Bytes query_flags = answer;
  query_flags[2] = 0x01;
  EXPECT_FALSE(probe_answer_accepted(query_flags, 0x1234));
  EXPECT_FALSE(probe_answer_accepted(ByteView(answer).first(11), 0x1234));
}

// Drives the loop with scripted probe results; the sleeper runs `between` after each sleep.
struct ScriptedLoop {
  PathCheck check;
  // One result for each probe. Reading with at() makes a probe beyond the script throw instead of
  // passing unnoticed.
  std::vector<bool> results;
  int probes = 0;
  int sleeps = 0;
  std::function<void(int sleep)> between = [](int) {};

  void run(int max_sleeps) {
    path_check_loop(
        check, [&] { return results.at(static_cast<std::size_t>(probes++)); },
        [&](std::chrono::milliseconds interval) {
          EXPECT_EQ(interval, 10s);
          // Runs before stop is set, so the last sleep is still observed.
          between(++sleeps);
          if (sleeps >= max_sleeps) check.stop = true;
        },
        10s);
  }
};

TEST(PathCheck, CountsFailedProbesInARow) {
  log::Capture capture(Level::info);
  ScriptedLoop loop;
  loop.results = {false, false, false, true, false};
  std::vector<std::uint32_t> seen;
  loop.between = [&](int) { seen.push_back(loop.check.failures.load()); };
  loop.run(6);
  EXPECT_EQ(loop.probes, 5);
  // The loop sleeps before it probes, so each value is the count left by the probe before that
  // sleep: 0 at first, 3 after three failures, 0 after the success, then 1. The sixth sleep sets
  // stop, hence five probes.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 0, 1}));
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.target, "zq_windows::tunnel");
    messages.push_back(event.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "path check failed (1 in a row)", "path check failed (2 in a row)",
                          "path check failed (3 in a row)", "path check failed (1 in a row)"}));
}

TEST(PathCheck, PausesWhileDisabledAndEndsWhenStopped) {
  ScriptedLoop loop;
  loop.results = {false, false};
  // Disabled after the first probe, enabled again two sleeps later.
  loop.between = [&](int sleep) {
    if (sleep == 2) loop.check.enabled = false;
    if (sleep == 4) loop.check.enabled = true;
  };
  // Probes follow sleeps 1 and 4; sleeps 2 and 3 end with the check disabled, and the fifth ends
  // the loop. The count of 2 shows that the pause did not clear the first failure.
  loop.run(5);
  EXPECT_EQ(loop.probes, 2);
  EXPECT_EQ(loop.check.failures.load(), 2u);

  // Stopped during the first sleep: no probe at all.
  ScriptedLoop stopped;
  stopped.run(1);
  EXPECT_EQ(stopped.probes, 0);
}

// A resolver on loopback that answers each query in its own way.
class StubResolver {
 public:
  enum class Mode { Answer, Silent, WrongId, NotAResponse };

  explicit StubResolver(Mode mode, bool ipv6 = false) : mode_(mode), ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    }
    // The port is zero here, so the system picks a free one, which getsockname then reads back for
    // address().
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StubResolver() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes the blocked recvfrom, which ends serve. Closing waits for the join, so
    // the thread cannot read from a descriptor number that has been reused.
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
  int queries() const { return queries_.load(); }

 private:
  void serve() {
    for (;;) {
      std::uint8_t buffer[512];
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Covers an error (-1) and the shutdown as well as a datagram shorter than a DNS header;
      // each of them ends the thread.
      if (n < 12) return;
      // Counted before the mode is looked at, so a silent resolver still shows that it was asked.
      ++queries_;
      if (mode_ == Mode::Silent) continue;
      buffer[2] |= 0x80;
      // Flips the low byte of the identifier, so a query 0x1234 comes back as 0x12cb.
      if (mode_ == Mode::WrongId) buffer[1] ^= 0xff;
      if (mode_ == Mode::NotAResponse) buffer[2] &= 0x7f;
      ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }

  Mode mode_;
  bool ipv6_;
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(PathCheck, ProbesTheResolversInOrder) {
  using Mode = StubResolver::Mode;
  StubResolver answering(Mode::Answer), silent(Mode::Silent), wrong_id(Mode::WrongId),
      not_response(Mode::NotAResponse);
  auto probe = [](std::vector<std::string> resolvers) {
    PathCheckSettings settings;
    settings.resolvers = std::move(resolvers);
    settings.timeout = 200ms;
    return run_probe(settings);
  };
  EXPECT_TRUE(probe({answering.address(), silent.address()}));
  // The first accepted answer ends the probe, so later resolvers are not asked.
  EXPECT_EQ(silent.queries(), 0);
  EXPECT_TRUE(probe({silent.address(), answering.address()}));
  // Asked once and then given up on: a timeout moves on to the next resolver without a second try.
  EXPECT_EQ(silent.queries(), 1);
  EXPECT_FALSE(probe({silent.address(), wrong_id.address()}));
  EXPECT_FALSE(probe({not_response.address()}));
  // Resolver texts that do not read are skipped.
  EXPECT_TRUE(probe({"not an address", "127.0.0.1:99999", answering.address()}));
  EXPECT_FALSE(probe({}));
}

TEST(PathCheck, ProbesAnIpv6ResolverOverAnIpv6Socket) {
  using Mode = StubResolver::Mode;
  StubResolver answering(Mode::Answer, true), silent(Mode::Silent, true);
  PathCheckSettings settings;
  settings.timeout = 200ms;
  settings.resolvers = {silent.address(), answering.address()};
  EXPECT_TRUE(run_probe(settings));
  // The silent resolver was passed over after one query, as over IPv4, and the bracketed address
  // form was understood.
  EXPECT_EQ(silent.queries(), 1);
  EXPECT_EQ(answering.queries(), 1);
  settings.resolvers = {silent.address()};
  EXPECT_FALSE(run_probe(settings));
}

}  // namespace
}  // namespace zq::win
