/*
 * Checks the three steps of installing in turn: writing the package to disk, running the
 * installer, and turning its exit status into an outcome. Ordinary shell commands stand in for the
 * installer, so nothing is installed.
 */
#include "app/update/installer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/update/tests/fixtures.hpp"

namespace zq::app {
namespace {

TEST(Installer, WritesIntoANewFolderOnlyTheUserCanWriteInto) {
  testing::ScratchDir dir;
  auto path = write_installer({"orlune-update.deb", Bytes{'!', '<'}}, dir.path());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(path->filename(), "orlune-update.deb");
  // Two levels up is the given folder, so exactly one new folder lies between it and the file.
  EXPECT_EQ(path->parent_path().parent_path(), dir.path());
  EXPECT_EQ(testing::read_file(*path), "!<");
  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  // 0022 holds the write bits of group and others: mode 0755 passes, while 0775 leaves 0020 and
  // fails.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "nobody else may write into the folder";

  // "missing" does not exist either, so this also shows that absent parent folders are not
  // created.
  auto no_folder = write_installer({"x.deb", {}}, dir / "missing" / "deeper");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text(), "failed to create temporary directory");
}

// The installer runs to its end while the thread that waits for it goes on with other work.
TEST(Installer, RunsWithoutAShellAndWaitsWithoutHoldingTheThread) {
  testing::ScratchDir dir;
  const auto marker = dir / "marker";
  boost::asio::io_context io;
  int ticks = 0;
  bool done = false;
  boost::asio::steady_timer ticker(io);
  // A std::function, because the lambda has to call itself to arm the next wait.
  std::function<void()> tick = [&] {
    ticker.expires_after(std::chrono::milliseconds(20));
    ticker.async_wait([&](boost::system::error_code ec) {
      // Both tests are needed: a wait that had already expired when cancel() was called still
      // arrives without an error, and then `done` stops the chain.
      if (ec || done) return;
      ++ticks;
      tick();
    });
  };
  tick();
  std::optional<Result<int>> ended;
  // Arguments reach the program as they are: "$(id)" is not expanded by any shell.
  const std::vector<std::string> argv = {
      "sh", "-c", "sleep 0.4; printf '%s' \"$1\" > \"$2\"; exit 3", "sh", "$(id)", marker.string()};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ended = co_await run_installer(argv);
        done = true;
        // Without this end to the ticking, io.run() would keep finding work and never return.
        ticker.cancel();
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(ended && *ended) << (ended ? ended->error().text() : "no end");
  // A non-zero exit is a value, not an error; the error side is for a program that could not be
  // started.
  EXPECT_EQ(**ended, 3);
  EXPECT_EQ(testing::read_file(marker), "$(id)");
  // 0.4 s at 20 ms a tick allows about 20 ticks. Asking for 5 leaves room for a slow machine, yet
  // a blocked thread would not reach it.
  EXPECT_GE(ticks, 5) << "the wait held the thread";

  // The shell kills itself, and death by signal 9 is reported the way shells do it, as 137.
  EXPECT_EQ(*testing::run_async(run_installer({"sh", "-c", "kill -9 $$"})), 128 + 9);
  auto missing = testing::run_async(run_installer({"/nonexistent/installer", "x"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

// pkexec ends with 126 when the prompt is dismissed and 127 when permission is not obtained, so
// both share one message; another failure is reported with its number.
TEST(Installer, OutcomeOfTheInstallersExitStatus) {
  EXPECT_TRUE(installer_outcome(0));
  EXPECT_EQ(installer_outcome(126).error().text(), INSTALL_NOT_PERMITTED);
  EXPECT_EQ(installer_outcome(127).error().text(), INSTALL_NOT_PERMITTED);
  EXPECT_EQ(installer_outcome(100).error().text(),
            "the update was not installed: the installer ended with status 100");
}

}  // namespace
}  // namespace zq::app
