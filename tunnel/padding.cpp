/*
 * Rounds a batch up to a fixed size by appending one zero-filled frame, with pad_target choosing
 * the size and pad_batch writing the frame.
 */
#include "tunnel/padding.hpp"

#include "proto/constants.hpp"
#include "proto/frame.hpp"
#include "tunnel/mux_constants.hpp"

namespace zq::tunnel {

std::size_t pad_target(std::size_t n) {
  for (std::size_t bucket : PAD_BUCKETS) {
    // A bucket fits exactly or must leave room for a header: 249 bytes go to 256, but 250 go to
    // 512.
    if (bucket == n || bucket >= n + proto::FRAME_HEADER_LEN) return bucket;
  }
  if (n % PAD_STEP == 0) return n;
  const std::size_t least = n + proto::FRAME_HEADER_LEN;
  return (least + PAD_STEP - 1) / PAD_STEP * PAD_STEP;
}

std::size_t pad_batch(Bytes& batch) {
  const std::size_t n = batch.size();
  const std::size_t target = pad_target(n);
  if (target == n) return 0;
  // Cannot wrap, since target is at least n plus the header here.
  const std::size_t zeros = target - n - proto::FRAME_HEADER_LEN;
  batch.reserve(target);
  batch.push_back(static_cast<std::uint8_t>(proto::FrameKind::Padding));
  batch.insert(batch.end(), 4, 0);  // stream 0
  batch.push_back(static_cast<std::uint8_t>(zeros >> 8));
  batch.push_back(static_cast<std::uint8_t>(zeros));
  batch.resize(target, 0);
  return target - n;
}

}  // namespace zq::tunnel
