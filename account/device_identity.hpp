#pragma once
// The device's identity at the account server and its file "device.txt" in the data folder.
// The file holds a bearer token and a private key, so it is stored through the DataProtector and
// never logged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protector.hpp"
#include "runtime/error.hpp"

namespace zq::win {

inline constexpr const char* DEVICE_FILE = "device.txt";

struct DeviceIdentity {
  std::string id;     // "device_id" of the registration answer
  std::string token;  // bearer token of the device's requests
  std::string key;    // X25519 static private key, 64 lower-case hex digits

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// "id={}\ntoken={}\nkey={}\n".
std::string device_file_text(const DeviceIdentity& identity);

// The line rules of the file: lines end at LF (a CR before it is dropped); each line splits at its
// first "=" into a name and a value, both trimmed of Unicode white space; lines without "=" are
// skipped and a later name replaces an earlier one. An identity needs all of "id", "token" and
// "key" (empty values count).
std::optional<DeviceIdentity> parse_device_text(std::string_view text);

// Whether a value survives the file unchanged (no line feed, nothing the reader trims).
bool is_storable_device_value(std::string_view value);

// Reads the identity; every problem (no file, unreadable, not UTF-8, a missing name) gives none.
// A file that does not unprotect is read as plain text, and when that yields an identity the file
// is rewritten in the protected form (a failed rewrite is ignored); so is a protected file whose
// mode lets others in.
std::optional<DeviceIdentity> read_device_file(const std::filesystem::path& data_dir,
                                               const platform::DataProtector& protector);

// Replaces the file as a whole, protected, mode 0600 in a 0700 folder.
Status write_device_file(const std::filesystem::path& data_dir, const DeviceIdentity& identity,
                         const platform::DataProtector& protector);

}  // namespace zq::win
