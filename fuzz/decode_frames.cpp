// Frame runs: the owning and the view decoder agree, and a run that parses re-encodes to a run that
// parses to the same frames.
#include <cstdlib>
#include <vector>

#include "proto/frame.hpp"

using namespace zq;
using namespace zq::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView plaintext(data, size);
  auto frames = decode_frames(plaintext);

  std::vector<Frame> visited;
  auto count = visit_frames(plaintext, [&](const FrameView& f) {
    visited.push_back({f.kind, f.stream, Bytes(f.payload.begin(), f.payload.end())});
  });
  if (frames.has_value() != count.has_value()) std::abort();
  if (!frames) {
    if (!(frames.error() == count.error()) || !visited.empty()) std::abort();
    return 0;
  }
  if (*frames != visited || *count != frames->size()) std::abort();

  Bytes again;
  for (const auto& f : *frames) {
    if (f.kind == FrameKind::Padding || f.payload.size() > MAX_FRAME_PAYLOAD) std::abort();
    if (!encode_frame(f, again)) std::abort();
  }
  if (again.size() > size) std::abort();
  auto reparsed = decode_frames(again);
  if (!reparsed || *reparsed != *frames) std::abort();
  return 0;
}
