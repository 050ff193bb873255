// Targets: the wire form has one spelling per target, so a target that decodes encodes back to
// exactly the input.
#include <algorithm>
#include <cstdlib>

#include "proto/addr.hpp"

using namespace zq;
using namespace zq::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  auto target = decode_target(bytes);
  if (!target) return 0;
  const Bytes again = encode_target(*target);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  (void)to_string(*target);
  return 0;
}
