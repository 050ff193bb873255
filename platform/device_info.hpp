#pragma once
// What the device tells the account server about itself when it registers.

#include <filesystem>
#include <optional>
#include <string>

namespace zq::platform {

class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  // A stable identifier of this machine installation, or none when it cannot be read.
  virtual std::optional<std::string> machine_id() const = 0;
  // The operating-system version sent as "os_version".
  virtual std::string os_version() const = 0;
  // The platform word sent as "platform".
  virtual std::string platform_name() const = 0;
  // The model text sent as "model".
  virtual std::string model() const = 0;
  // Prepended to the machine id before it is hashed into "hw_id".
  virtual std::string hardware_id_prefix() const = 0;
};

// The running Linux machine: /etc/machine-id, uname's release, the DMI product name.
class LinuxDeviceInfo final : public DeviceInfo {
 public:
  LinuxDeviceInfo();
  // For tests: other files in place of /etc/machine-id and the DMI product name.
  LinuxDeviceInfo(std::filesystem::path machine_id_file, std::filesystem::path product_name_file);

  std::optional<std::string> machine_id() const override;
  std::string os_version() const override;
  std::string platform_name() const override { return "linux"; }
  std::string model() const override;
  std::string hardware_id_prefix() const override { return "orlune-linux:"; }

 private:
  std::filesystem::path machine_id_file_;
  std::filesystem::path product_name_file_;
};

}  // namespace zq::platform
