#include "app/shell/shell_services.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/update/installer.hpp"
#include "app/update/privileged_install.hpp"
#include "app/update/tests/fixtures.hpp"
#include "app/update/update_settings.hpp"

namespace zq::app {
namespace {

using Answer = testing::LoopbackServer::Answer;

// A `pkexec` first on PATH in place of the system's: it records what it was asked to run and the
// package it was handed, and ends as the privilege prompt would (0 installed, 126 dismissed, 127
// not authorised).
class FakePkexec {
 public:
  explicit FakePkexec(const testing::ScratchDir& dir) : bin_(dir / "bin"), seen_(dir / "seen") {
    std::filesystem::create_directories(bin_);
    const char* path = std::getenv("PATH");
    if (path) old_path_ = path;
    ::setenv("PATH", (bin_.string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~FakePkexec() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  void ends_with(int status) {
    std::filesystem::remove_all(seen_);
    testing::write_file(bin_ / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen_.string() +
                                             "'\ncat \"$2\" >> '" + seen_.string() + "'\nexit " +
                                             std::to_string(status) + "\n");
    ::chmod((bin_ / "pkexec").c_str(), 0755);
  }
  std::string seen() const { return testing::read_file(seen_); }

 private:
  std::filesystem::path bin_, seen_;
  std::optional<std::string> old_path_;
};

// install_update with a verified package, through the installed program's hand-off to pkexec. An
// installed update restarts the application and the page's call is never answered; a dismissed
// or refused prompt answers its error, and the application goes on as before.
TEST(ShellUpdater, AnInstalledUpdateRestartsARefusedOneKeepsTheApplication) {
  if (!testing::have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
  testing::ScratchDir dir;
  testing::LoopbackServer server;
  auto key = testing::make_minisign_key(dir, "maker");
  const std::string deb = testing::make_deb(dir);
  if (!key || deb.empty()) GTEST_SKIP() << "minisign or dpkg-deb failed";
  const std::string sig = testing::base64(key->sign(dir, deb));
  std::filesystem::create_directories(dir / "tmp");
  FakePkexec pkexec(dir);

  auto config = [&]() -> Result<UpdaterConfig> {
    UpdaterConfig c;
    c.endpoints = {server.url("/latest.json")};
    c.pubkey = key->pubkey_base64();
    c.current_version = "0.1.7";
    c.platform_keys = {"linux-x86_64"};
    c.install_command = default_install_command();
    c.temp_root = dir / "tmp";
    return c;
  };
  std::atomic<int> restarts{0};
  ShellUpdater updater(config, [&] { ++restarts; });

  server.set("/latest.json", Answer{204});
  EXPECT_TRUE(testing::run_async(updater.install_update())->is_null());

  server.set("/latest.json", Answer{200, R"({"version":"0.2.0","url":")" + server.url("/p.deb") +
                                             R"(","signature":")" + sig + R"("})"});
  server.set("/p.deb", Answer{200, deb});
  const std::string handed = std::string(update_settings::INSTALL_HELPER) + "\n";
  for (const int status : {126, 127, 0}) {
    SCOPED_TRACE(status);
    pkexec.ends_with(status);
    boost::asio::io_context io;
    std::optional<Result<nlohmann::json>> answer;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { answer = co_await updater.install_update(); },
        boost::asio::detached);
    for (int i = 0; i < 1000 && !answer && restarts == 0; ++i)
      io.run_for(std::chrono::milliseconds(10));
    // pkexec was asked to run the helper on the verified package, and was handed its bytes.
    const std::string seen = pkexec.seen();
    ASSERT_TRUE(seen.starts_with(handed)) << seen;
    EXPECT_NE(seen.find(sha256_hex(as_bytes(deb)) + "\n" + deb), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
    if (status == 0) {
      EXPECT_EQ(restarts, 1);
      io.run_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(answer);
    } else {
      EXPECT_EQ(restarts, 0);
      ASSERT_TRUE(answer);
      ASSERT_FALSE(*answer);
      EXPECT_EQ(answer->error().text(), INSTALL_NOT_PERMITTED);
    }
  }
}

TEST(ShellUpdater, TheNewVersionStartsWithThisStartsArgumentsAndShowsItsWindow) {
  EXPECT_EQ(restart_command("/usr/bin/orlune", {}), std::vector<std::string>{"/usr/bin/orlune"});
  EXPECT_EQ(restart_command("/usr/bin/orlune", {"--autostart", "--x"}),
            (std::vector<std::string>{"/usr/bin/orlune", "--x"}));
}

}  // namespace
}  // namespace zq::app
