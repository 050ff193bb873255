// The TLS ClientHello sniffer on arbitrary first bytes of a connection.
#include <cstdlib>

#include "core/sniff.hpp"
#include "runtime/utf8_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zq::ByteView input(data, size);
  (void)zq::core::sniff_complete(input);
  const auto name = zq::core::sniff_tls_server_name(input);
  if (name) {
    if (name->size() > size || !zq::rt::is_valid_utf8(*name)) std::abort();
    for (char c : *name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
