#pragma once
// An entry of the session's data and bulk queues.
//
// Most entries hold one frame. A stream sending bulk data queues its Data frames in wire form
// instead, one or two per entry, in a buffer with room for the padded and sealed record they
// make up. When such an entry is all of a batch, the writer pads and seals the record in that very
// buffer: bulk data is then copied once, from the caller, on its way to the carrier, and the
// writer (which every byte of the session passes) neither copies nor allocates for it. An entry
// takes a place in its queue for each frame it holds (queued_frame_count), so a queue of 64 holds
// 64 frames however they are packed; the writer still batches frame by frame.

#include <cstddef>
#include <utility>

#include "proto/frame.hpp"
#include "runtime/bytes.hpp"

namespace zq::tunnel {

struct QueuedFrames {
  explicit QueuedFrames(proto::Frame f) : frame(std::move(f)) {}
  // Data frames in wire form; the first ends at `first_end`, a second (if any) runs to the end.
  QueuedFrames(Bytes w, std::size_t first_end) : wire(std::move(w)), first_end(first_end) {}

  bool encoded() const { return !wire.empty(); }
  // 1, or 2 for an entry of two Data frames.
  std::size_t frame_count() const { return encoded() && first_end < wire.size() ? 2 : 1; }

  proto::Frame frame;         // the frame, unless the entry is encoded
  Bytes wire;                 // encoded Data frames of one stream
  std::size_t first_end = 0;  // end of the first frame in `wire`
  std::size_t start = 0;      // wire bytes before this were sent in an earlier batch
};

// The weight of an entry in the data and bulk queues: the frames it holds.
inline std::size_t queued_frame_count(const QueuedFrames& entry) { return entry.frame_count(); }

// One or two Data frames of stream `id` in wire form (`second` may be empty), in a buffer with
// room for their padded and sealed record (for a lone full frame: for that of two full frames).
QueuedFrames encode_data_frames(std::uint32_t id, ByteView first, ByteView second);

}  // namespace zq::tunnel
