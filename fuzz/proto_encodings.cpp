// Hex and base64: every text a decoder accepts is the encoder's spelling of the bytes (hex: up to
// letter case), and every byte string survives encode then decode.
#include <cctype>
#include <cstdlib>
#include <string>

#include "proto/encoding.hpp"

using namespace zq;
using namespace zq::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const std::string_view text = as_text(bytes);

  if (auto b = hex_decode(text)) {
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hex_encode(*b) != lower) std::abort();
  }
  if (auto b = base64_decode(text); b && base64_encode(*b) != text) std::abort();
  if (auto b = base64url_decode(text); b && base64url_encode(*b) != text) std::abort();

  if (hex_decode(hex_encode(bytes)) != Bytes(bytes.begin(), bytes.end())) std::abort();
  if (base64_decode(base64_encode(bytes)) != Bytes(bytes.begin(), bytes.end())) std::abort();
  if (base64url_decode(base64url_encode(bytes)) != Bytes(bytes.begin(), bytes.end())) std::abort();
  (void)is_utf8(bytes);
  return 0;
}
