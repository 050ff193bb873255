/*
 * Gives the device its identity on first use and makes concurrent callers share one attempt. The
 * free ensure_device returns the stored identity or generates a key pair, posts the public half
 * and saves the answer together with the private half. DeviceRegistrar wraps it: the first caller
 * does the work, later ones wait on the same Flight and copy its outcome. The registrar's mutex
 * guards the current Flight and its contents, and is not held while a request runs.
 */
#include "account/device_registration.hpp"

#include <openssl/sha.h>

#include <vector>

#include "account/app_version.hpp"
#include "proto/encoding.hpp"
#include "proto/noise_crypto.hpp"
#include "runtime/json_text.hpp"
#include "runtime/notify.hpp"

namespace zq::win {

std::string hardware_id(std::string_view prefix, std::string_view machine_id) {
  const std::string text = std::string(prefix) + std::string(machine_id);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return proto::hex_encode(digest);
}

nlohmann::json registration_body(const platform::DeviceInfo& info, std::string_view machine_id,
                                 ByteView public_key, std::string_view app_version) {
  return nlohmann::json{
      {"app_version", app_version},
      {"client_pubkey", proto::base64_encode(public_key)},
      {"hw_id", hardware_id(info.hardware_id_prefix(), machine_id)},
      {"lang", "ru"},
      {"model", info.model()},
      {"os_version", info.os_version()},
      {"platform", info.platform_name()},
  };
}

boost::asio::awaitable<Result<DeviceIdentity>> ensure_device(
    Backend backend, std::filesystem::path data_dir, const platform::DeviceInfo& info,
    const platform::DataProtector& protector) {
  // A readable file settles the call with no network traffic and no new key.
  if (auto stored = read_device_file(data_dir, protector)) co_return std::move(*stored);

  const auto machine_id = info.machine_id();
  if (!machine_id) co_return other_error("no MachineGuid");
  const auto private_key = proto::noise::x25519_generate();
  if (!private_key) co_return other_error("noise: RNG error");
  const auto public_key = proto::noise::x25519_public(*private_key);
  // Only the public key enters the body; the private key stays in this coroutine until the file is
  // written.
  const auto body = registration_body(info, *machine_id, public_key, app_version());

  auto reply = co_await http_request(std::move(backend), "POST", "/v1/devices", std::nullopt, body);
  if (!reply) co_return std::move(reply).error();
  // Exactly 201 is accepted; even a 200 is reported as a failure.
  if (reply->status != 201) co_return other_error(fmt::format("register: HTTP {}", reply->status));
  auto answer = rt::parse_json(reply->body);
  if (!answer) co_return std::move(answer).error();
  // A missing member, one that is not a string and an answer that is not an object all give none.
  // An empty string is returned as a value.
  const auto member = [&](const char* name) -> std::optional<std::string> {
    if (!answer->is_object()) return std::nullopt;
    auto it = answer->find(name);
    if (it == answer->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto id = member("device_id");
  if (!id) co_return invalid_data("register: no device_id");
  const auto token = member("token");
  if (!token) co_return invalid_data("register: no token");
  // The file has no escaping and its reader trims: a value it cannot give back unchanged would
  // leave a device that can never authenticate, so it is refused here.
  if (!is_storable_device_value(*id)) co_return invalid_data("register: bad device_id");
  if (!is_storable_device_value(*token)) co_return invalid_data("register: bad token");

  DeviceIdentity identity{*id, *token, proto::hex_encode(private_key->span())};
  // An identity that could not be saved is reported as an error and not returned, so callers never
  // work with one that would be lost at the next start.
  if (auto written = write_device_file(data_dir, identity, protector); !written) {
    co_return std::move(written).error();
  }
  co_return identity;
}

// State of one registration, shared by its runner and waiters. Shared ownership lets waiters read
// the outcome after current_ has been reset.
struct DeviceRegistrar::Flight {
  std::optional<Result<DeviceIdentity>> outcome;
  std::vector<std::shared_ptr<rt::Notify>> waiters;
};

boost::asio::awaitable<Result<DeviceIdentity>> DeviceRegistrar::ensure_device(
    Backend backend, std::filesystem::path data_dir) {
  std::shared_ptr<Flight> flight;
  std::shared_ptr<rt::Notify> wake;
  {
    // Joining the list happens under the same lock as the look at current_. Otherwise the runner
    // could finish in between and this caller would never be woken.
    std::lock_guard lock(mutex_);
    if (current_) {
      flight = current_;
      wake = std::make_shared<rt::Notify>();
      flight->waiters.push_back(wake);
    } else {
      flight = current_ = std::make_shared<Flight>();
    }
  }
  if (wake) {
    co_await wake->notified();
    std::lock_guard lock(mutex_);
    // Copied, not moved, since several waiters may read the same outcome. A waiter's own backend
    // and data_dir go unused.
    co_return *flight->outcome;
  }

  // Whatever ends this call (an answer, an exception, the task being dropped), the waiters get an
  // outcome and the next caller starts afresh.
  struct Finish {
    DeviceRegistrar* self;
    std::shared_ptr<Flight> flight;
    ~Finish() {
      std::vector<std::shared_ptr<rt::Notify>> waiters;
      {
        std::lock_guard lock(self->mutex_);
        // Reached without an outcome only when the call ended before storing one.
        if (!flight->outcome) flight->outcome.emplace(other_error("register: cancelled"));
        waiters = std::move(flight->waiters);
        self->current_.reset();
      }
      // Notified after the lock is released, because each woken caller takes the same mutex to
      // read the outcome.
      for (auto& w : waiters) w->notify();
    }
  } finish{this, flight};

  // The qualifier picks the free function; the bare name would find this member function instead.
  auto outcome =
      co_await win::ensure_device(std::move(backend), std::move(data_dir), info_, protector_);
  {
    std::lock_guard lock(mutex_);
    // Stored before finish is destroyed, so the waiters get the real result and not the cancelled
    // one.
    flight->outcome = outcome;
  }
  co_return outcome;
}

}  // namespace zq::win
