#include "platform/device_info.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace zq::platform {
namespace {

// The first line of a small text file with surrounding white space removed; none when the file
// is missing or that line is empty.
std::optional<std::string> first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  const auto begin = line.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  const auto end = line.find_last_not_of(" \t\r\n");
  return line.substr(begin, end - begin + 1);
}

}  // namespace

LinuxDeviceInfo::LinuxDeviceInfo()
    : LinuxDeviceInfo("/etc/machine-id", "/sys/class/dmi/id/product_name") {}

LinuxDeviceInfo::LinuxDeviceInfo(std::filesystem::path machine_id_file,
                                 std::filesystem::path product_name_file)
    : machine_id_file_(std::move(machine_id_file)),
      product_name_file_(std::move(product_name_file)) {}

std::optional<std::string> LinuxDeviceInfo::machine_id() const {
  return first_line(machine_id_file_);
}

std::string LinuxDeviceInfo::os_version() const {
  struct utsname names {};
  if (uname(&names) != 0) return {};
  return names.release;
}

std::string LinuxDeviceInfo::model() const {
  return first_line(product_name_file_).value_or("Linux PC");
}

}  // namespace zq::platform
