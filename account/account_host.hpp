#pragma once
// What the account client needs from the application that holds it: the account-server record,
// the data folder, the device identity and configuration kept in the application's state, the
// "email" setting and the clock. The application's state object implements this.
//
// Implementations are thread-safe: calls come from tasks on any worker thread. Each call takes
// the state lock only for its own short step; none is made while a request is under way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/backend.hpp"
#include "account/device_identity.hpp"
#include "runtime/clock.hpp"

namespace zq::win {

class DeviceRegistrar;

class AccountHost {
 public:
  virtual ~AccountHost() = default;

  // None when the TLS configuration could not be built at start-up.
  virtual std::optional<Backend> backend() const = 0;
  virtual std::filesystem::path data_dir() const = 0;

  // A copy of the identity in the state, if one is loaded.
  virtual std::optional<DeviceIdentity> device() const = 0;
  // Replaces the identity in the state.
  virtual void set_device(DeviceIdentity identity) = 0;
  // The one registrar of this application, so that concurrent first requests share one
  // registration.
  virtual DeviceRegistrar& registrar() = 0;

  // Replaces the verified configuration document and the time of its fetch.
  virtual void store_config(std::string document, std::uint64_t fetched_at_ms) = 0;
  // Sets the "email" setting (a string, or null when nobody is signed in) and saves the settings.
  virtual void set_email(nlohmann::json email) = 0;

  virtual rt::Clock& clock() = 0;
};

}  // namespace zq::win
