/*
 * Checks that batches built from queued entries hold byte for byte what encoding the same frames
 * one at a time, then padding, would give. check_batches() plays the writer: it fills a batch past
 * the soft limit, finishes it and carries a leftover entry into the next, while a flat list of the
 * same frames yields the expected bytes. A table of entry mixes drives it, and a separate test
 * covers a frame that is refused.
 */
#include "tunnel/mux_batch.hpp"

#include <gtest/gtest.h>

#include "proto/noise_crypto.hpp"
#include "tunnel/mux_constants.hpp"
#include "tunnel/padding.hpp"

namespace zq::tunnel {
namespace {

using proto::Frame;
using proto::FrameKind;

Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Seed 1 gives 1, 8, 15 and so on. Two seeds differ at every position, so swapped payloads show
  // up in the comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// An entry as the streams queue it: a frame, or one or two encoded Data frames.
struct Item {
  std::vector<Frame> frames;
  bool encoded;
  // An encoded item takes its stream from the first frame alone, so both frames of a pair must be
  // Data on one stream. A plain item queues only frames[0] and so must hold exactly one frame.
  QueuedFrames entry() const {
    if (!encoded) return QueuedFrames(frames[0]);
    return encode_data_frames(frames[0].stream, frames[0].payload,
                              frames.size() > 1 ? ByteView(frames[1].payload) : ByteView());
  }
};

// Runs items through batches as the writer does (a frame left over heads the next batch) and
// checks every batch against encode_frame() and pad_batch() of the frames the per-frame rule
// puts in it.
void check_batches(const std::vector<Item>& items) {
  std::vector<Frame> all;
  for (const Item& item : items) all.insert(all.end(), item.frames.begin(), item.frames.end());
  std::size_t expected_next = 0;
  BatchBuilder batch;
  std::optional<QueuedFrames> left;
  std::size_t item = 0;
  while (left || item < items.size()) {
    // The limit is tested before adding, so the entry that crosses it still goes into this batch.
    // The expected side below follows the same rule frame by frame.
    while (batch.empty() || batch.size() <= BATCH_SOFT_LIMIT) {
      if (left) {
        ASSERT_TRUE(batch.add(std::move(*left), false));
        left.reset();
      } else if (item < items.size()) {
        ASSERT_TRUE(batch.add(items[item++].entry(), false));
      } else {
        break;
      }
    }
    Bytes expected;
    while (expected_next < all.size() &&
           (expected.empty() || expected.size() <= BATCH_SOFT_LIMIT)) {
      (void)proto::encode_frame(all[expected_next++], expected);
    }
    // Taken before pad_batch(), because batch.size() is compared with the frames alone.
    const std::size_t frame_bytes = expected.size();
    const std::size_t padding = pad_batch(expected);
    ASSERT_EQ(batch.size(), frame_bytes);
    BatchBuilder::Record record = batch.finish();
    EXPECT_EQ(record.plaintext, expected);
    EXPECT_EQ(record.padding, padding);
    // With this spare capacity the tag can be appended without reallocating the plaintext.
    EXPECT_GE(record.plaintext.capacity(), record.plaintext.size() + proto::noise::TAG_LEN);
    left = std::move(record.left);
  }
  EXPECT_EQ(expected_next, all.size());
}

TEST(BatchBuilder, LaysOutFramesAsTheyGoOnTheWire) {
  const Frame full1{FrameKind::Data, 3, filled(16384, 1)},
      full2{FrameKind::Data, 3, filled(16384, 2)};
  const Frame tail{FrameKind::Data, 3, filled(7232, 3)},
      window{FrameKind::Window, 5, {0, 0, 0x40, 0}};
  const Frame ping{FrameKind::Ping, 0, {}}, small{FrameKind::Data, 4, filled(100, 4)};
  struct Case {
    const char* name;
    std::vector<Item> items;
  };
  const std::vector<Case> cases = {
      {"a pair alone is its record", {{{full1, full2}, true}}},
      {"frames in memory", {{{window}, false}, {{small}, false}, {{ping}, false}}},
      {"a pair after a small frame", {{{window}, false}, {{full1, full2}, true}}},
      {"a pair after a full frame leaves its second frame",
       {{{tail}, true}, {{full1}, true}, {{full1, full2}, true}, {{small}, false}}},
      {"pairs back to back",
       {{{full1, full2}, true}, {{full2, full1}, true}, {{full1, tail}, true}}},
      {"a small pair takes more frames",
       {{{small, small}, true}, {{window}, false}, {{full1, full2}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_batches(c.items);
  }
}

TEST(BatchBuilder, OversizedFrameIsRefused) {
  BatchBuilder batch;
  // One byte more than the 16384 of the full frames above.
  auto added = batch.add(QueuedFrames(Frame{FrameKind::Datagram, 1, Bytes(16385)}), false);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), proto::FrameError::too_large(16385));
  EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace zq::tunnel
