// Any text gives a profile or a "profile: " error, never a crash; a profile always has a relay.
#include <cstdlib>
#include <string_view>

#include "control/profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = zq::core::parse_profile(text);
  if (profile) {
    if (profile->relays.empty()) std::abort();
  } else if (!profile.error().text().starts_with("profile: ")) {
    std::abort();
  }
  if (auto bytes = zq::core::decode_hex(text); bytes && bytes->size() * 2 != size) std::abort();
  return 0;
}
