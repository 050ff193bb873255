#include "app/shell/shell_services.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/update/tests/fixtures.hpp"

namespace zq::app {
namespace {

using Answer = testing::LoopbackServer::Answer;

// install_update with a verified package: the installer starts, the process is asked to end, and
// the page's call is never answered.
TEST(ShellUpdater, AStartedInstallerEndsTheProcessWithoutAnAnswer) {
  if (!testing::have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
  testing::ScratchDir dir;
  testing::LoopbackServer server;
  auto key = testing::make_minisign_key(dir, "maker");
  const std::string deb = testing::make_deb(dir);
  if (!key || deb.empty()) GTEST_SKIP() << "minisign or dpkg-deb failed";
  const std::string sig = testing::base64(key->sign(dir, deb));
  std::filesystem::create_directories(dir / "tmp");
  const auto marker = dir / "installer-ran";

  auto config = [&]() -> Result<UpdaterConfig> {
    UpdaterConfig c;
    c.endpoints = {server.url("/latest.json")};
    c.pubkey = key->pubkey_base64();
    c.current_version = "0.1.7";
    c.platform_keys = {"linux-x86_64"};
    c.install_command = {"sh", "-c", "cp \"$1\" \"$0\"", marker.string()};
    c.temp_root = dir / "tmp";
    return c;
  };
  std::atomic<int> ended{0};
  ShellUpdater updater(config, [&] { ++ended; });

  server.set("/latest.json", Answer{204});
  EXPECT_TRUE(testing::run_async(updater.install_update())->is_null());
  EXPECT_EQ(ended, 0);

  server.set("/latest.json", Answer{200, R"({"version":"0.2.0","url":")" + server.url("/p.deb") +
                                             R"(","signature":")" + sig + R"("})"});
  server.set("/p.deb", Answer{200, deb});
  boost::asio::io_context io;
  bool answered = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        (void)co_await updater.install_update();
        answered = true;
      },
      boost::asio::detached);
  for (int i = 0; i < 500 && ended == 0; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended, 1);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered);
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
    io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testing::read_file(marker), deb);
}

}  // namespace
}  // namespace zq::app
