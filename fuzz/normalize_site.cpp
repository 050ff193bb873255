// Site normalisation on arbitrary text: whatever comes out is a plain ASCII host name.
#include <cstdlib>
#include <string_view>

#include "core/site_name.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto site = zq::core::normalize_site(text);
  if (!site) return 0;
  if (site->empty() || site->size() > 253 || site->find('.') == std::string::npos) std::abort();
  std::size_t label = 0;
  for (char c : *site) {
    if (c == '.') {
      if (label == 0) std::abort();
      label = 0;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') || ++label > 63) {
      std::abort();
    }
  }
  if (label == 0) std::abort();
  return 0;
}
