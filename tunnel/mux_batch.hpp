#pragma once
// One batch of the session's writer: the frames that go out in one record, laid out as the
// record's padded plaintext.
//
// Frames are taken one by one while the batch is at most BATCH_SOFT_LIMIT bytes long. An entry
// of encoded Data frames (QueuedFrames) that is all of its batch becomes the record buffer
// itself; everything else is copied into a buffer of the record's exact size. The plaintext is
// byte for byte what encode_frame() and pad_batch() make of the same frames.

#include <cstddef>
#include <optional>
#include <vector>

#include "proto/frame.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"
#include "tunnel/mux_queued_frames.hpp"

namespace zq::tunnel {

class BatchBuilder {
 public:
  // Takes an entry's frames into the batch and returns the bytes they add. The caller takes a
  // further entry only while size() <= BATCH_SOFT_LIMIT; within an encoded entry the same rule
  // decides whether its second frame comes too, else finish() hands that frame back. A frame
  // whose payload is over MAX_FRAME_PAYLOAD bytes gives TooLarge and adds nothing.
  Result<std::size_t, proto::FrameError> add(QueuedFrames entry, bool from_bulk);
  // Frame bytes so far, before padding.
  std::size_t size() const { return size_; }
  bool empty() const { return pieces_.empty(); }

  struct Record {
    Bytes plaintext;  // padded, with room left for the tag
    std::size_t padding = 0;
    // A frame that did not fit, and whether it came from the bulk queue: it heads its queue for
    // the next batch.
    std::optional<QueuedFrames> left;
    bool left_from_bulk = false;
  };
  // Lays out the batch and empties the builder.
  Record finish();

 private:
  struct Piece {
    std::size_t entry;
    std::size_t from, to;  // wire bytes of an encoded entry; from == to: the entry's frame
  };

  std::vector<QueuedFrames> entries_;
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
  std::optional<std::size_t> left_;  // entry whose second frame stays behind
  bool left_from_bulk_ = false;
};

}  // namespace zq::tunnel
