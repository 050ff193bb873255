#include "tunnel/mux_queued_frames.hpp"

#include "proto/noise_crypto.hpp"
#include "tunnel/padding.hpp"

namespace zq::tunnel {

QueuedFrames encode_data_frames(std::uint32_t id, ByteView first, ByteView second) {
  std::size_t length = proto::FRAME_HEADER_LEN + first.size();
  if (!second.empty()) length += proto::FRAME_HEADER_LEN + second.size();
  // A lone full frame is mostly followed by another one (the window let one chunk through, the
  // next comes with the next credit): with room for both, the writer appends the second one here
  // instead of copying both into a new record buffer.
  const std::size_t full = proto::FRAME_HEADER_LEN + proto::MAX_FRAME_PAYLOAD;
  const bool lone_full_frame = second.empty() && first.size() == proto::MAX_FRAME_PAYLOAD;
  Bytes wire;
  wire.reserve(pad_target(lone_full_frame ? 2 * full : length) + proto::noise::TAG_LEN);
  (void)proto::encode_frame(proto::FrameKind::Data, id, first,
                            wire);  // chunks are at most 16384 bytes
  const std::size_t first_end = wire.size();
  if (!second.empty()) (void)proto::encode_frame(proto::FrameKind::Data, id, second, wire);
  return QueuedFrames(std::move(wire), first_end);
}

}  // namespace zq::tunnel
