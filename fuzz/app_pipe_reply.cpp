// The application's reader of the service's reply lines: any bytes the socket may deliver.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/pipe_client.hpp"
#include "control/pipe_messages.hpp"
#include "proto/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!zq::proto::is_utf8(line)) return 0;
  auto reply = zq::app::read_response(line);
  if (reply) {
    // A reply read back from the service's own writing is the same reply.
    auto again = zq::app::read_response(zq::win::serialize_response(*reply));
    if (!again || !(*again == *reply)) __builtin_trap();
  }
  return 0;
}
