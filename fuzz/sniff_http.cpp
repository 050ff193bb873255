// The HTTP Host sniffer on arbitrary first bytes of a connection.
#include <cstdlib>

#include "core/sniff.hpp"
#include "runtime/utf8_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto host = zq::core::sniff_http_host(zq::ByteView(data, size));
  if (host) {
    if (host->size() > zq::core::kSniffLimit || host->find(':') != std::string::npos ||
        !zq::rt::is_valid_utf8(*host)) {
      std::abort();
    }
  }
  return 0;
}
