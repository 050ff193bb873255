/*
 * Checks how a batch of encoded frames is padded: pad_target gives the padded size for n bytes,
 * and pad_batch grows a batch to that size by appending one Padding frame, whose 7-byte header
 * counts towards the size.
 */
#include "tunnel/padding.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "proto/frame.hpp"

namespace zq::tunnel {
namespace {

TEST(Padding, TargetSizes) {
  struct Case {
    std::size_t n, target;
  };
  // The header must fit as well: 249 + 7 is exactly 256, while 250 + 7 = 257 moves up to 512. A
  // size already on a boundary, such as 256, stays as it is.
  const Case cases[] = {
      {1, 256},     {100, 256},   {249, 256},     {250, 512},     {256, 256},
      {1020, 2048}, {1024, 1024}, {2041, 2048},   {2042, 3072},   {2048, 2048},
      {3072, 3072}, {3066, 4096}, {30000, 30720}, {40000, 40960}, {49158, 50176},
  };
  for (const Case& c : cases) EXPECT_EQ(pad_target(c.n), c.target) << "n=" << c.n;
}

TEST(Padding, OnePaddingFrameFillsTheRecord) {
  for (std::size_t n : {100u, 256u, 1020u, 2042u, 30000u}) {
    Bytes batch;
    std::size_t frames_in = 0;
    while (batch.size() < n) {
      // For 30000 this makes two frames: 16384 + 7 bytes, then 13602 + 7.
      const std::size_t len =
          std::min(n - batch.size() - proto::FRAME_HEADER_LEN, proto::MAX_FRAME_PAYLOAD);
      (void)proto::encode_frame(proto::FrameKind::Data, 3, Bytes(len, 0xab), batch);
      ++frames_in;
    }
    ASSERT_EQ(batch.size(), n);
    const std::size_t added = pad_batch(batch);
    EXPECT_EQ(batch.size(), pad_target(n));
    EXPECT_EQ(added, pad_target(n) - n);
    // The padded run still parses to the one Data frame, and the padding is all zeros.
    auto frames = proto::decode_frames(batch);
    ASSERT_TRUE(frames) << n;
    ASSERT_EQ(frames->size(), frames_in);
    // With n = 256 nothing was added and this loop is empty.
    for (std::size_t i = n + proto::FRAME_HEADER_LEN; i < batch.size(); ++i) ASSERT_EQ(batch[i], 0);
  }
  // 100 bytes of frames: one Padding frame with 149 zero bytes.
  Bytes batch(100, 0);
  pad_batch(batch);
  EXPECT_EQ(batch[100], static_cast<std::uint8_t>(proto::FrameKind::Padding));
  EXPECT_EQ((batch[105] << 8) | batch[106], 149);
}

}  // namespace
}  // namespace zq::tunnel
