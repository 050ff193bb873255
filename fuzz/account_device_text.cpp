// The device file may have been damaged or edited by hand.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/device_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zq::win::parse_device_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
