#include "app/update/installer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/update/tests/fixtures.hpp"

namespace zq::app {
namespace {

TEST(Installer, WritesIntoANewFolderAndStartsWithoutAShell) {
  testing::ScratchDir dir;
  auto path = write_installer({"orlune-update.deb", Bytes{'!', '<'}}, dir.path());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(path->filename(), "orlune-update.deb");
  EXPECT_EQ(path->parent_path().parent_path(), dir.path());
  EXPECT_EQ(testing::read_file(*path), "!<");
  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "nobody else may write into the folder";

  // Arguments reach the program as they are: "$(...)" is not expanded by any shell.
  const auto marker = dir / "marker";
  ASSERT_TRUE(
      start_detached({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "$(id)", marker.string()}));
  for (int i = 0; i < 500 && testing::read_file(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::read_file(marker), "$(id)");

  auto missing = start_detached({"/nonexistent/installer", "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  auto no_folder = write_installer({"x.deb", {}}, dir / "missing" / "deeper");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text(), "failed to create temporary directory");
}

}  // namespace
}  // namespace zq::app
