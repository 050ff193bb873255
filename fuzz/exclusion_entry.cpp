// Exclusion-list entries and adapter-guid file contents: neither parser may crash, and what they
// accept must print back to something they accept again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/adapter_guid.hpp"
#include "service/bypass_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto prefix = zq::win::parse_bypass_entry(text)) {
    const std::string again = prefix->address.to_string() + "/" + std::to_string(prefix->length);
    if (zq::win::parse_bypass_entry(again) != prefix) std::abort();
  }
  if (auto guid = zq::core::parse_adapter_guid(text)) {
    if (zq::core::parse_adapter_guid(zq::platform::to_hex(*guid)) != guid) std::abort();
  }
  return 0;
}
