/*
 * Holds the account state in memory, so tests can run the real registration and fetch code and
 * then look at what it stored. The code under test reads and writes through the AccountHost
 * overrides, while the extra methods let a test break the backend or read results. One mutex
 * guards the mutable state, and the getters return copies, so a value stays usable after a later
 * change.
 */
#pragma once
// An AccountHost over plain fields, a temporary data folder and the fake account server.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "account/account_host.hpp"
#include "account/device_registration.hpp"
#include "platform/data_protector.hpp"
#include "platform/device_info.hpp"
#include "platform/fake/fake_device_info.hpp"
#include "platform/testing/files.hpp"
#include "runtime/clock.hpp"
#include "tools/fake_account/fake_account.hpp"

namespace zq::win::testing {

using platform::fake::FakeDeviceInfo;
using platform::testing::TempDir;

class TestHost final : public AccountHost {
 public:
  // The server is needed only during construction, since its values are copied into backend_. info
  // and protector must stay declared above registrar_, which is built from them.
  explicit TestHost(const fake::FakeAccountServer& server)
      : registrar_(info, protector),
        backend_(*make_backend(server.base_url(), server.signing_key().public_key_hex(),
                               server.certificates().ca_pem)) {}

  std::optional<Backend> backend() const override {
    std::lock_guard lock(mutex_);
    return backend_;
  }
  // A subfolder that is not created here, so the code under test makes it and its mode can be
  // checked.
  std::filesystem::path data_dir() const override { return dir.path() / "orlune"; }
  std::optional<DeviceIdentity> device() const override {
    std::lock_guard lock(mutex_);
    return device_;
  }
  void set_device(DeviceIdentity identity) override {
    std::lock_guard lock(mutex_);
    device_ = std::move(identity);
  }
  DeviceRegistrar& registrar() override { return registrar_; }
  void store_config(std::string document, std::uint64_t fetched_at_ms) override {
    std::lock_guard lock(mutex_);
    config_ = std::move(document);
    fetched_at_ = fetched_at_ms;
  }
  void set_email(nlohmann::json email) override {
    std::lock_guard lock(mutex_);
    // Calls are collected in order, so repeated reports stay visible.
    emails_.push_back(std::move(email));
  }
  rt::Clock& clock() override { return clock_; }

  void drop_backend() {
    std::lock_guard lock(mutex_);
    backend_.reset();
  }
  void set_server_key(std::string key) {
    std::lock_guard lock(mutex_);
    // Needs a backend, so it must not follow drop_backend.
    backend_->server_key = std::move(key);
  }
  std::optional<std::string> config() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  std::uint64_t fetched_at() const {
    std::lock_guard lock(mutex_);
    return fetched_at_;
  }
  std::vector<nlohmann::json> emails() const {
    std::lock_guard lock(mutex_);
    return emails_;
  }
  rt::ManualClock& manual_clock() { return clock_; }

  TempDir dir;
  FakeDeviceInfo info;
  platform::FileModeProtector protector;

 private:
  mutable std::mutex mutex_;
  DeviceRegistrar registrar_;
  std::optional<Backend> backend_;
  std::optional<DeviceIdentity> device_;
  std::optional<std::string> config_;
  std::uint64_t fetched_at_ = 0;
  std::vector<nlohmann::json> emails_;
  rt::ManualClock clock_;
};

}  // namespace zq::win::testing
