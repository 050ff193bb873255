/*
 * Drives device registration against a fake account server and checks both the request sent and
 * the identity kept. The first call generates a key pair, posts the public half and stores the
 * result; later calls are answered from the file with no request. A failure must leave no device
 * file, so that the next call registers anew. Most tests call the free function directly, while
 * the concurrency test goes through the host's shared registrar.
 */
#include "account/device_registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "account/app_version.hpp"
#include "account/tests/test_host.hpp"
#include "proto/encoding.hpp"
#include "proto/noise_crypto.hpp"
#include "runtime/tests/spawn_util.hpp"

namespace zq::win {
namespace {

using fake::FakeAccountServer;
using nlohmann::json;
using rt::testing::run_async;
using testing::TestHost;

class RegistrationTest : public ::testing::Test {
 protected:
  // The version is set outside any object, so TearDown has to reset it or it would carry over into
  // later tests.
  void SetUp() override { set_app_version("0.1.7"); }
  void TearDown() override { reset_app_version(); }

  Result<DeviceIdentity> ensure() {
    return run_async(
        ensure_device(*host_.backend(), host_.data_dir(), host_.info, host_.protector));
  }

  // The server is declared before the host that is constructed from it, and so is also destroyed
  // after it.
  FakeAccountServer server_;
  TestHost host_{server_};
};

TEST_F(RegistrationTest, RegistersOnceAndThenReadsTheFile) {
  auto identity = ensure();
  ASSERT_TRUE(identity) << identity.error().text();
  ASSERT_EQ(server_.registrations().size(), 1u);
  const json body = server_.registrations()[0];
  EXPECT_EQ(body["app_version"], "0.1.7");
  // The expected value comes from the same hash function, so this checks which prefix and machine
  // id go in, not the hash itself.
  EXPECT_EQ(body["hw_id"], hardware_id("orlune-linux:", "3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_EQ(body["lang"], "ru");
  EXPECT_EQ(body["model"], "Linux PC");
  EXPECT_EQ(body["os_version"], "6.1.0-18-amd64");
  EXPECT_EQ(body["platform"], "linux");
  // The six fields above plus client_pubkey make seven; an extra field would fail here.
  EXPECT_EQ(body.size(), 7u);

  // The public key sent belongs to the private key kept.
  const auto sent = proto::base64_decode(body["client_pubkey"].get<std::string>());
  // The length matters for std::equal below, which reads as many bytes from the derived key as
  // were sent.
  ASSERT_TRUE(sent && sent->size() == 32);
  EXPECT_EQ(identity->key.size(), 64u);
  // The 64 hex digits decode to the 32 private bytes, from which the public key is computed again
  // and compared with the one sent.
  const auto key = proto::hex_decode(identity->key);
  const auto derived = proto::noise::x25519_public(
      proto::noise::PrivateKey(std::span<const std::uint8_t, 32>(key->data(), 32)));
  EXPECT_TRUE(std::equal(sent->begin(), sent->end(), derived.begin()));
  EXPECT_EQ(identity->id, "dev-1");
  EXPECT_EQ(identity->token, server_.tokens()[0]);

  const auto request = server_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/devices");
  EXPECT_EQ(request.field("authorization"), std::nullopt);
  // This looks at the raw text because comparing parsed fields would not reveal their order.
  EXPECT_THAT(request.body, ::testing::StartsWith("{\"app_version\":\"0.1.7\",\"client_pubkey\":"));

  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *identity);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(RegistrationTest, SameMachineSameHardwareIdFreshKeys) {
  ASSERT_TRUE(ensure());
  // Without the file the next call must register again, which exposes what is stable (the machine
  // hash) and what is new (the key pair).
  std::filesystem::remove(host_.data_dir() / DEVICE_FILE);
  ASSERT_TRUE(ensure());
  const auto regs = server_.registrations();
  EXPECT_EQ(regs[0]["hw_id"], regs[1]["hw_id"]);
  EXPECT_NE(regs[0]["client_pubkey"], regs[1]["client_pubkey"]);
  // Case of the machine id is kept, so it changes the hash.
  EXPECT_NE(hardware_id("p:", "ABC"), hardware_id("p:", "abc"));
}

TEST_F(RegistrationTest, FailuresLeaveNoFile) {
  // A 200 is refused even with a good body, since 201 is expected. The token "t\nkey=00" would
  // read back as an additional key line, and " d" would lose its space, so values that the file
  // cannot hold are refused.
  struct Case {
    fake::CannedAnswer answer;
    std::string text;
  } cases[] = {
      {{200, R"({"device_id":"d","token":"t"})"}, "register: HTTP 200"},
      {{500, "oops", "text/plain"}, "register: HTTP 500"},
      {{201, R"({"device_id":5,"token":"t"})"}, "register: no device_id"},
      {{201, R"({"device_id":"d"})"}, "register: no token"},
      {{201, R"({"device_id":"d","token":"t\nkey=00"})"}, "register: bad token"},
      {{201, R"({"device_id":" d","token":"t"})"}, "register: bad device_id"},
  };
  for (const auto& c : cases) {
    // The canned answer serves the next request; since each failure leaves no file, the following
    // pass contacts the server again.
    server_.answer_next(c.answer);
    auto result = ensure();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_FALSE(std::filesystem::exists(host_.data_dir() / DEVICE_FILE));
  }
  server_.answer_next({201, "<html>"});
  auto not_json = ensure();
  ASSERT_FALSE(not_json);
  EXPECT_THAT(not_json.error().text(), ::testing::HasSubstr("parse error"));

  // The machine id feeds the hardware id, so its absence is an error with its own text.
  host_.info.id.reset();
  auto no_id = ensure();
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().text(), "no MachineGuid");
}

TEST_F(RegistrationTest, AFileThatCannotBeWrittenFailsWithTheSystemText) {
  std::filesystem::create_directories(host_.data_dir().parent_path());
  // A regular file in the folder's place makes any path beneath it fail with ENOTDIR, which is 20
  // on Linux.
  std::ofstream(host_.data_dir()) << "a file where the folder should be";
  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Not a directory (os error 20)");
  // The server had already accepted the device when the write failed.
  EXPECT_EQ(server_.registrations().size(), 1u);
}

TEST_F(RegistrationTest, ConcurrentCallersShareOneRegistration) {
  // Six calls on four threads let several callers arrive before any identity has been stored.
  boost::asio::thread_pool pool(4);
  using Outcome = std::optional<Result<DeviceIdentity>>;
  std::vector<std::future<Outcome>> results;
  for (int i = 0; i < 6; ++i) {
    // A coroutine's parameters live in its frame; a lambda's captures would not.
    auto call = [](TestHost& host) -> boost::asio::awaitable<Outcome> {
      co_return co_await host.registrar().ensure_device(*host.backend(), host.data_dir());
    };
    results.push_back(boost::asio::co_spawn(pool, call(host_), boost::asio::use_future));
  }
  std::optional<DeviceIdentity> first;
  for (auto& f : results) {
    // The future yields an optional around the Result, hence the dereference; get() may be called
    // once per future.
    auto identity = *f.get();
    ASSERT_TRUE(identity) << identity.error().text();
    if (!first) first = *identity;
    // Separate registrations would have produced different keys, so equality shows that the
    // callers received one shared outcome.
    EXPECT_EQ(*identity, *first);
  }
  EXPECT_EQ(server_.registrations().size(), 1u);
  pool.join();
}

}  // namespace
}  // namespace zq::win
