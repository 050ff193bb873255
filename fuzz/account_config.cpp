// The signed configuration's answer body and document come from the account server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/server_config.hpp"
#include "account/signed_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zq::win::read_config(text);
  (void)zq::win::ru_preset_sites(text);
  (void)zq::win::verify_signed_config(
      text, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  return 0;
}
