// Control-pipe framing and request reader: any bytes a local client may send.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/line_reader.hpp"
#include "control/pipe_messages.hpp"
#include "proto/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zq::win::LineReader reader(4096);
  reader.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  reader.finish();
  std::string line;
  while (reader.next(line) == zq::win::LineReader::Outcome::Line) {
    if (!zq::proto::is_utf8(line)) break;
    auto request = zq::win::deserialize_request(line);
    if (request) {
      // What reads must write back to the same request.
      auto again = zq::win::deserialize_request(zq::win::serialize_request(*request));
      if (!again || !(*again == *request)) __builtin_trap();
    } else {
      (void)zq::win::serialize_response(zq::win::error_response("bad request: " + request.error()));
    }
  }
  return 0;
}
