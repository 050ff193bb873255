/*
 * Feeds LinuxDeviceInfo small files from a temporary directory, so the expected machine id and
 * model are set by the test and not by the machine running it.
 */
#include "platform/device_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zq::platform {
namespace {

class TempDir {
 public:
  TempDir() {
    // The process id keeps parallel runs apart and the counter keeps directories within one
    // process apart: device-info-812-0, then device-info-812-1.
    path_ = std::filesystem::temp_directory_path() /
            ("device-info-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // a reader opens it.
    std::ofstream(path_ / name) << text;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(LinuxDeviceInfo, ReadsMachineIdAndProductNameTrimmed) {
  TempDir dir;
  dir.write("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  dir.write("product", "  ThinkPad X1  \n");
  LinuxDeviceInfo info(dir.path() / "machine-id", dir.path() / "product");
  EXPECT_EQ(info.machine_id(), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_EQ(info.model(), "ThinkPad X1");
  EXPECT_EQ(info.platform_name(), "linux");
  EXPECT_FALSE(info.os_version().empty());
}

TEST(LinuxDeviceInfo, MissingOrEmptyFilesGiveNoIdAndTheDefaultModel) {
  TempDir dir;
  // A lone newline is empty once trimmed, and must count as no id.
  dir.write("machine-id", "\n");
  LinuxDeviceInfo empty(dir.path() / "machine-id", dir.path() / "absent");
  EXPECT_EQ(empty.machine_id(), std::nullopt);
  EXPECT_EQ(empty.model(), "Linux PC");
  LinuxDeviceInfo missing(dir.path() / "absent", dir.path() / "absent");
  EXPECT_EQ(missing.machine_id(), std::nullopt);
}

}  // namespace
}  // namespace zq::platform
