#pragma once
// First-use registration of the device: a fresh X25519 key pair, the hashed machine id and the
// platform's facts go to POST "/v1/devices"; the answer's id and token and the private key become
// the device's identity and its file.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/backend.hpp"
#include "account/device_identity.hpp"
#include "platform/data_protector.hpp"
#include "platform/device_info.hpp"
#include "runtime/error.hpp"

namespace zq::win {

// 64 lower-case hex digits of SHA-256(prefix + machine id); the machine id is used as read.
std::string hardware_id(std::string_view prefix, std::string_view machine_id);

// The registration body (members in ascending order, as JSON objects are written here).
nlohmann::json registration_body(const platform::DeviceInfo& info, std::string_view machine_id,
                                 ByteView public_key, std::string_view app_version);

// The identity from "device.txt" when it holds one; otherwise registers and writes the file.
// Failures: "no MachineGuid", "noise: {}", the request's text, "register: HTTP {status}", the JSON
// reader's text, "register: no device_id", "register: no token", "register: bad device_id" or
// "register: bad token" (a value the file could not give back unchanged), the file system's text.
// Every failure before the write leaves "device.txt" as it was.
boost::asio::awaitable<Result<DeviceIdentity>> ensure_device(
    Backend backend, std::filesystem::path data_dir, const platform::DeviceInfo& info,
    const platform::DataProtector& protector);

// Runs ensure_device one at a time: a caller that arrives while a registration is under way waits
// for that registration's outcome instead of registering a second device. Thread-safe; must
// outlive every call.
class DeviceRegistrar {
 public:
  DeviceRegistrar(const platform::DeviceInfo& info, const platform::DataProtector& protector)
      : info_(info), protector_(protector) {}

  boost::asio::awaitable<Result<DeviceIdentity>> ensure_device(Backend backend,
                                                               std::filesystem::path data_dir);

  const platform::DataProtector& protector() const { return protector_; }

 private:
  struct Flight;
  const platform::DeviceInfo& info_;
  const platform::DataProtector& protector_;
  std::mutex mutex_;
  std::shared_ptr<Flight> current_;
};

}  // namespace zq::win
