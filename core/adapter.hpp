#pragma once
// The engine's adapter: opening it under its stored GUID and giving it its addresses, MTU and
// link state.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/route_table.hpp"
#include "platform/tun.hpp"
#include "runtime/error.hpp"

namespace zq::core {

inline constexpr std::string_view ADAPTER_NAME = "Orlune";
inline constexpr std::uint32_t ADAPTER_MTU = 1500;
const platform::IpPrefix& adapter_ipv4();  // 10.66.0.2/32
const platform::IpPrefix& adapter_ipv6();  // fd66:66::2/128

// Creates the adapter under the stored GUID (or the default); when that fails, opens an existing
// one by name; when that fails too, logs a warning, stores a new random GUID and creates the
// adapter under it. The error of the last attempt is "Failed to create adapter".
Result<std::shared_ptr<platform::Adapter>> open_engine_adapter(
    platform::TunDriver& driver, const std::filesystem::path& data_dir);

// Addresses (IPv4 first; an existing one counts as added; context "address"), then the link
// read (context "interface") and the MTU with the link up (context "interface metric").
Status configure_adapter(platform::RouteTable& table, const platform::Adapter& adapter);

}  // namespace zq::core
