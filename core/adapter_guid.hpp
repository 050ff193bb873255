#pragma once
// The adapter's GUID, kept in the file `adapter-guid` of the service's data folder so that every
// run uses the same adapter. The file holds the GUID as a 128-bit number: exactly 32 lower-case
// hex digits, zero-padded, without line end. Reading is lenient (white space around, either
// case, a leading "+", fewer digits); anything unreadable means the built-in default.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/tun.hpp"

namespace zq::core {

// The service's data folder: ORLUNE_DATA_DIR when set, else /var/lib/orlune.
std::filesystem::path default_data_dir();

// The high 64 bits are the ASCII of "orlune" padded with zero bytes, most significant first.
inline constexpr platform::Guid DEFAULT_ADAPTER_GUID{0x6f726c756e650000ULL, 0x9A3E5B1D2C4F7E01ULL};

std::filesystem::path adapter_guid_path(const std::filesystem::path& data_dir);

// The number in `text`: trimmed, base 16, an optional "+", at most 128 significant bits.
std::optional<platform::Guid> parse_adapter_guid(std::string_view text);

// The stored GUID, or DEFAULT_ADAPTER_GUID when the file is missing or unreadable.
platform::Guid read_adapter_guid(const std::filesystem::path& data_dir);

// Creates the folder (with its parents) and writes the GUID; failures are ignored.
void write_adapter_guid(const std::filesystem::path& data_dir, const platform::Guid& guid);

// A new random GUID (two random 64-bit values).
platform::Guid random_adapter_guid();

}  // namespace zq::core
