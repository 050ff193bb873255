#pragma once
// The application's managed state. There is one Core per process, created at start-up and
// handed to the shell, which keeps it for the rest of the process.
//
// Two independent locks: `state` over CoreState and `tray` over the tray menu's handles. They are
// never held together and never across a control-pipe exchange, an HTTPS request or a read of the
// service's log files: holders copy what they need and let go.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account_host.hpp"
#include "account/backend.hpp"
#include "account/device_identity.hpp"
#include "account/device_registration.hpp"
#include "app/shell.hpp"
#include "app/system_queries.hpp"
#include "platform/data_protector.hpp"
#include "platform/device_info.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace zq::app {

struct CoreState {
  // Unix milliseconds of the last change to "up"; cleared on every change to another state.
  std::optional<std::uint64_t> since;
  std::optional<win::DeviceIdentity> device;
  // The raw verified configuration document (config.json); not checked at start-up.
  std::optional<std::string> config;
  nlohmann::json settings = nlohmann::json::object();
  // Unix milliseconds of the last verified configuration fetch.
  std::uint64_t config_fetched_at = 0;
  bool light_theme = false;
  // A ConnState value, or CONN_UNKNOWN until the first status poll.
  std::uint8_t conn = 255;
};

// What start-up reads from the data folder: settings, config.json, the device file, the theme.
CoreState load_core_state(const std::filesystem::path& data_dir,
                          const platform::DataProtector& protector, SystemQueries& system);

class Core final : public win::AccountHost {
 public:
  Core(std::filesystem::path data_dir, std::optional<win::Backend> backend, CoreState initial,
       const platform::DeviceInfo& device_info, const platform::DataProtector& protector,
       SystemQueries& system, rt::Clock& clock);

  // Runs f(CoreState&) under the state lock. `f` must not wait on anything.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(state_);
  }

  // Stores the value under the key and rewrites settings.json, both under the state lock; a
  // failed write is ignored (the change stays in memory). The caller must not hold the lock.
  void set_setting(const std::string& key, nlohmann::json value);
  // The key's value when it is a JSON boolean, else false. Takes the state lock.
  bool setting_bool(const std::string& key);

  // Replaces the tray handles (the shell's set-up step stores them once).
  void set_tray(std::shared_ptr<TrayHandles> tray);
  // Runs f(TrayHandles&) under the tray lock when the handles are present.
  template <class F>
  void with_tray(F&& f) {
    std::lock_guard lock(tray_mutex_);
    if (tray_) std::forward<F>(f)(*tray_);
  }

  SystemQueries& system() { return system_; }
  const platform::DeviceInfo& device_info() const { return device_info_; }

  // win::AccountHost
  std::optional<win::Backend> backend() const override { return backend_; }
  std::filesystem::path data_dir() const override { return data_dir_; }
  std::optional<win::DeviceIdentity> device() const override;
  void set_device(win::DeviceIdentity identity) override;
  win::DeviceRegistrar& registrar() override { return registrar_; }
  void store_config(std::string document, std::uint64_t fetched_at_ms) override;
  void set_email(nlohmann::json email) override { set_setting("email", std::move(email)); }
  rt::Clock& clock() override { return clock_; }

 private:
  void write_settings_locked();

  const std::filesystem::path data_dir_;
  const std::optional<win::Backend> backend_;
  const platform::DeviceInfo& device_info_;
  SystemQueries& system_;
  rt::Clock& clock_;
  win::DeviceRegistrar registrar_;

  mutable std::mutex state_mutex_;
  CoreState state_;  // guarded by state_mutex_

  std::mutex tray_mutex_;
  std::shared_ptr<TrayHandles> tray_;  // guarded by tray_mutex_
};

// The core's account-server record, or "no backend address".
Result<win::Backend> backend_or_err(const Core& core);

// The built-in account server: base URL without surrounding blanks and trailing "/", and the
// configuration's verifying key without surrounding blanks; none when the TLS configuration
// cannot be built.
std::optional<win::Backend> built_in_backend();

}  // namespace zq::app

namespace zq::app {

// Start-up steps after the version: creates the data folder (mode 0700; a failure is ignored),
// loads settings, config.json, the device identity and the theme, and builds the Core around
// `backend` (built_in_backend() in the product).
std::unique_ptr<Core> create_core(const std::filesystem::path& data_dir,
                                  std::optional<win::Backend> backend,
                                  const platform::DeviceInfo& device_info,
                                  const platform::DataProtector& protector, SystemQueries& system,
                                  rt::Clock& clock);

}  // namespace zq::app
