/*
 * Gathers queued frames into one record. add() copies no frame bytes: it notes as pieces which
 * part of each entry belongs to the batch and sums their sizes. finish() then lays the pieces out
 * in order, pads them, and resets the builder; a second frame held back by add() comes out with
 * the record.
 */
#include "tunnel/mux_batch.hpp"

#include "proto/noise_crypto.hpp"
#include "tunnel/mux_constants.hpp"
#include "tunnel/padding.hpp"

namespace zq::tunnel {

Result<std::size_t, proto::FrameError> BatchBuilder::add(QueuedFrames entry, bool from_bulk) {
  const std::size_t index = entries_.size();
  if (!entry.encoded()) {
    const std::size_t n = entry.frame.payload.size();
    if (n > proto::MAX_FRAME_PAYLOAD) return proto::FrameError::too_large(n);
    entries_.push_back(std::move(entry));
    pieces_.push_back(Piece{index, 0, 0});
    size_ += proto::FRAME_HEADER_LEN + n;
    return proto::FRAME_HEADER_LEN + n;
  }
  const std::size_t before = size_;
  std::size_t at = entry.start;
  if (at < entry.first_end) {
    pieces_.push_back(Piece{index, at, entry.first_end});
    size_ += entry.first_end - at;
    at = entry.first_end;
  }
  if (at < entry.wire.size()) {
    // Tested again with the first frame counted: at 32767 bytes the second frame still comes, at
    // 32768 it stays behind.
    if (size_ <= BATCH_SOFT_LIMIT) {
      pieces_.push_back(Piece{index, at, entry.wire.size()});
      size_ += entry.wire.size() - at;
    } else {
      left_ = index;
      left_from_bulk_ = from_bulk;
    }
  }
  entries_.push_back(std::move(entry));
  return size_ - before;
}

BatchBuilder::Record BatchBuilder::finish() {
  Record record;
  const std::size_t room = pad_target(size_) + proto::noise::TAG_LEN;
  std::size_t next = 0;
  // An encoded entry that is all of the batch, taken whole, is the record buffer already.
  if (!entries_.empty() && entries_[0].encoded() && entries_[0].start == 0 && left_ != 0 &&
      entries_[0].wire.capacity() >= room) {
    // An unset `left_` also compares unequal to 0, so this is barred only when entry 0 itself must
    // keep its wire for a second frame. Later entries are appended behind it if the capacity
    // covers them.
    record.plaintext = std::move(entries_[0].wire);
    while (next < pieces_.size() && pieces_[next].entry == 0) ++next;
  } else {
    record.plaintext.reserve(room);
  }
  for (; next < pieces_.size(); ++next) {
    const Piece& p = pieces_[next];
    QueuedFrames& entry = entries_[p.entry];
    if (p.from == p.to) {
      (void)proto::encode_frame(entry.frame, record.plaintext);  // sizes were checked in add()
    } else {
      record.plaintext.insert(record.plaintext.end(),
                              entry.wire.begin() + static_cast<std::ptrdiff_t>(p.from),
                              entry.wire.begin() + static_cast<std::ptrdiff_t>(p.to));
    }
  }
  record.padding = pad_batch(record.plaintext);
  if (left_) {
    // Moved out only now, because its first frame was copied from `wire` above; the new `start`
    // makes the next add() skip that frame.
    record.left.emplace(std::move(entries_[*left_]));
    record.left->start = record.left->first_end;
    record.left_from_bulk = left_from_bulk_;
  }
  entries_.clear();
  pieces_.clear();
  size_ = 0;
  left_.reset();
  return record;
}

}  // namespace zq::tunnel
