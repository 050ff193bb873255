/*
 * Holds the shared application state and loads it from the data folder at start-up. create_core
 * prepares the folder, has load_core_state read the stored files while no other thread can see the
 * state, and moves the result into the Core. From then on the state is reached under its mutex,
 * device() hands out a copy, and a changed setting is written to disk at once.
 */
#include "app/core.hpp"

#include <sys/stat.h>

#include "account/account_settings.hpp"
#include "account/signed_config.hpp"
#include "app/settings.hpp"
#include "platform/private_file.hpp"

namespace zq::app {

CoreState load_core_state(const std::filesystem::path& data_dir,
                          const platform::DataProtector& protector, SystemQueries& system) {
  CoreState state;
  state.settings = load_settings(data_dir);
  // Without a readable file config stays unset, and a connect then fetches one first.
  if (auto bytes = platform::read_whole_file(data_dir / win::CONFIG_FILE)) {
    state.config = std::string(bytes->begin(), bytes->end());
  }
  state.device = win::read_device_file(data_dir, protector);
  state.light_theme = system.light_theme();
  return state;
}

// device_info, system and clock are kept as references, so they must outlive the Core.
Core::Core(std::filesystem::path data_dir, std::optional<win::Backend> backend, CoreState initial,
           const platform::DeviceInfo& device_info, const platform::DataProtector& protector,
           SystemQueries& system, rt::Clock& clock)
    : data_dir_(std::move(data_dir)),
      backend_(std::move(backend)),
      device_info_(device_info),
      system_(system),
      clock_(clock),
      registrar_(device_info, protector),
      state_(std::move(initial)) {}

void Core::set_setting(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(state_mutex_);
  state_.settings[key] = std::move(value);
  // Written under the lock, so the file's successive contents follow the order of the changes.
  write_settings_locked();
}

// The caller must already hold state_mutex_. One thread cannot take a std::mutex twice, so locking
// here would break set_setting.
void Core::write_settings_locked() {
  const std::string text = settings_text(state_.settings);
  (void)platform::write_private_file(
      data_dir_ / "settings.json",
      ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool Core::setting_bool(const std::string& key) {
  std::lock_guard lock(state_mutex_);
  auto it = state_.settings.find(key);
  // find adds no entry for a missing key. The type test must precede get, which throws on another
  // type; a stored 1 or "true" string reads as false.
  return it != state_.settings.end() && it->is_boolean() && it->get<bool>();
}

void Core::set_tray(std::shared_ptr<TrayHandles> tray) {
  std::lock_guard lock(tray_mutex_);
  tray_ = std::move(tray);
}

std::optional<win::DeviceIdentity> Core::device() const {
  std::lock_guard lock(state_mutex_);
  return state_.device;
}

void Core::set_device(win::DeviceIdentity identity) {
  std::lock_guard lock(state_mutex_);
  state_.device = std::move(identity);
}

void Core::store_config(std::string document, std::uint64_t fetched_at_ms) {
  std::lock_guard lock(state_mutex_);
  // Document and fetch time change in one hold, so no reader under the lock sees the new document
  // with the old time.
  state_.config = std::move(document);
  state_.config_fetched_at = fetched_at_ms;
}

Result<win::Backend> backend_or_err(const Core& core) {
  auto backend = core.backend();
  if (!backend) return other_error("no backend address");
  return std::move(*backend);
}

std::optional<win::Backend> built_in_backend() {
  auto backend = win::make_backend(win::settings::API_BASE, win::settings::SERVER_KEY);
  if (!backend) return std::nullopt;
  return std::move(*backend);
}

std::unique_ptr<Core> create_core(const std::filesystem::path& data_dir,
                                  std::optional<win::Backend> backend,
                                  const platform::DeviceInfo& device_info,
                                  const platform::DataProtector& protector, SystemQueries& system,
                                  rt::Clock& clock) {
  std::error_code ec;
  // create_directories returns true only when it made a directory, so a folder that already exists
  // keeps its mode. Parents created along the way are not changed by the chmod.
  if (std::filesystem::create_directories(data_dir, ec)) ::chmod(data_dir.c_str(), 0700);
  CoreState state = load_core_state(data_dir, protector, system);
  return std::make_unique<Core>(data_dir, std::move(backend), std::move(state), device_info,
                                protector, system, clock);
}

}  // namespace zq::app
