#include "tunnel/mux_queued_frames.hpp"

#include "proto/noise_crypto.hpp"
#include "tunnel/padding.hpp"

namespace zq::tunnel {

QueuedFrames encode_data_frames(std::uint32_t id, ByteView first, ByteView second) {
  std::size_t length = proto::FRAME_HEADER_LEN + first.size();
  if (!second.empty()) length += proto::FRAME_HEADER_LEN + second.size();
  Bytes wire;
  wire.reserve(pad_target(length) + proto::noise::TAG_LEN);
  (void)proto::encode_frame(proto::FrameKind::Data, id, first, wire);  // chunks are at most 16384 bytes
  const std::size_t first_end = wire.size();
  if (!second.empty()) (void)proto::encode_frame(proto::FrameKind::Data, id, second, wire);
  return QueuedFrames(std::move(wire), first_end);
}

}  // namespace zq::tunnel
