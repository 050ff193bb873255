#pragma once
// A DeviceInfo for tests: a fixed Linux machine whose machine id the test may change or remove.

#include <optional>
#include <string>

#include "platform/device_info.hpp"

namespace zq::platform::fake {

class FakeDeviceInfo final : public DeviceInfo {
 public:
  std::optional<std::string> id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  std::optional<std::string> machine_id() const override { return id; }
  std::string os_version() const override { return "6.1.0-18-amd64"; }
  std::string platform_name() const override { return "linux"; }
  std::string model() const override { return "Linux PC"; }
  std::string hardware_id_prefix() const override { return "orlune-linux:"; }
};

}  // namespace zq::platform::fake
