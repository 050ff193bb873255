/*
 * Tests the privileged half of an update. stage_verified_package copies a package out of the
 * user's folder into a staging folder if its SHA-256 matches the expected digest, and
 * run_privileged_install runs an install command on that copy and then removes it. Both folders
 * lie side by side in one scratch folder, so the tests run without root.
 */
#include "app/update/privileged_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/update/tests/fixtures.hpp"

namespace zq::app {
namespace {

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(staging());
    std::filesystem::create_directories(dir_ / "user");
  }
  std::filesystem::path staging() const { return dir_ / "root-side"; }
  std::filesystem::path user_file() const { return dir_ / "user" / "orlune_0.2.0_amd64.deb"; }

  testing::ScratchDir dir_;
  const std::string verified_ = "!<arch>\nthe verified package";
};

TEST_F(StageTest, CopiesTheVerifiedBytesIntoAFolderOnlyItsOwnerCanChange) {
  testing::write_file(user_file(), verified_);
  auto copy =
      stage_verified_package(user_file(), sha256_hex(as_bytes(verified_)), staging(), ::getuid());
  ASSERT_TRUE(copy) << copy.error().text();
  // Each staged package gets a folder of its own: staging root, then that folder, then the file.
  EXPECT_EQ(copy->parent_path().parent_path(), staging());
  EXPECT_EQ(testing::read_file(*copy), verified_);
  // lstat does not follow links, so a symbolic link in place of the folder or the file would show
  // its own mode and fail the checks below.
  struct stat folder {};
  ASSERT_EQ(::lstat(copy->parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
  struct stat file {};
  ASSERT_EQ(::lstat(copy->c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644u);
  // The user's file can change now; the copy does not.
  testing::write_file(user_file(), "swapped");
  EXPECT_EQ(testing::read_file(*copy), verified_);
}

TEST_F(StageTest, RefusesAnythingButTheVerifiedBytesAndLeavesNothingBehind) {
  const std::string digest = sha256_hex(as_bytes(verified_));
  // Holds the very bytes the digest was made from, so the link case can only be refused for being
  // a link.
  const auto elsewhere = dir_ / "elsewhere.deb";
  testing::write_file(elsewhere, verified_);
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string digest;
    std::string error;
  } cases[] = {
      {"swapped contents", [&] { testing::write_file(user_file(), "forged"); }, digest,
       std::string(PACKAGE_CHANGED)},
      {"one more byte", [&] { testing::write_file(user_file(), verified_ + "x"); }, digest,
       std::string(PACKAGE_CHANGED)},
      {"a link to a matching file",
       [&] { std::filesystem::create_symlink(elsewhere, user_file()); }, digest,
       "Too many levels of symbolic links (os error 40)"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(user_file().c_str(), 0600), 0); }, digest,
       "the package is not a regular file"},
      {"gone", [] {}, digest, "No such file or directory (os error 2)"},
      {"no digest", [&] { testing::write_file(user_file(), verified_); }, "abc",
       "the package digest is not a SHA-256 in hex"},
  };
  for (const auto& c : cases) {
    // Start each case from an empty folder: create_symlink and mkfifo fail on a path that exists,
    // and the "gone" case needs the file to be absent.
    std::filesystem::remove_all(dir_ / "user");
    std::filesystem::create_directories(dir_ / "user");
    c.arrange();
    auto copy = stage_verified_package(user_file(), c.digest, staging(), std::nullopt);
    ASSERT_FALSE(copy) << c.name;
    EXPECT_EQ(copy.error().text(), c.error) << c.name;
    // A refusal must also remove the folder made for the copy, not just the file in it.
    EXPECT_TRUE(std::filesystem::is_empty(staging())) << c.name;
  }
}

TEST_F(StageTest, TheHelperInstallsTheCopyAndRemovesItAfterwards) {
  testing::write_file(user_file(), verified_);
  PrivilegedInstall how;
  how.staging_root = staging();
  // With sh -c, the first word after the script becomes $0, here the user's file, and the staged
  // path that run_privileged_install appends becomes $1. cmp succeeds when both hold the same
  // bytes, and only then is 7 returned; otherwise the shell ends with the status of cmp.
  how.install_command = {"/bin/sh", "-c", "cmp -s \"$1\" \"$0\" && exit 7", user_file().string()};
  std::string error;
  const auto report = [&](std::string_view text) { error = text; };
  // The installer's status passes through (7: it saw the verified bytes).
  EXPECT_EQ(
      run_privileged_install({user_file().string(), sha256_hex(as_bytes(verified_))}, how, report),
      7);
  EXPECT_TRUE(std::filesystem::is_empty(staging()));
  // One argument instead of two: the call reports the usage text and returns 1 without running the
  // command.
  EXPECT_EQ(run_privileged_install({user_file().string()}, how, report), 1);
  EXPECT_EQ(error, "usage: orlune-install-update <package> <sha256>");
}

}  // namespace
}  // namespace zq::app
