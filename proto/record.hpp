#pragma once
// Records: what a carrier moves. A record is a two-byte big-endian length and that many payload
// bytes, the payload being exactly one Noise message.

#include <cstddef>
#include <optional>

#include "proto/constants.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::proto {

// The record around `payload`. A payload over MAX_RECORD bytes is refused with an InvalidInput
// error "record exceeds MAX_RECORD" (no sender of this system makes one).
Result<Bytes> encode_record(ByteView payload);

// Appends the record around `payload` to `out`; on error nothing is appended.
Status append_record(ByteView payload, Bytes& out);

// Takes one whole record from the front of `buffer` and returns its payload, removing the record's
// bytes from the buffer. Returns nothing and leaves the buffer untouched while it holds no whole
// record. Never fails: an incomplete record waits for more bytes.
//
// Each call moves the rest of the buffer to the front; a receive loop that drains many records
// should use RecordBuffer instead.
std::optional<Bytes> decode_record(Bytes& buffer);

// A receive buffer that records are cut from without moving the unread bytes after every record:
// a read offset advances, and the buffer compacts only when the consumed part outweighs the rest.
// Not safe for concurrent use.
class RecordBuffer {
 public:
  // Appends received bytes.
  void append(ByteView data);

  // Space for `n` more bytes to be read into directly; follow with commit(count actually read).
  MutableByteView prepare(std::size_t n);
  void commit(std::size_t n);

  // The payload of the next whole record, or nothing while no whole record is buffered. The view
  // stays valid until the next append, prepare or clear.
  std::optional<ByteView> next();

  // As next(), but the payload is copied out.
  std::optional<Bytes> pop();

  // Bytes received and not yet taken as records.
  ByteView unread() const { return ByteView(buf_).subspan(head_, size()); }
  std::size_t size() const { return buf_.size() - prepared_ - head_; }
  bool empty() const { return size() == 0; }
  void clear();

 private:
  void compact();

  Bytes buf_;
  std::size_t head_ = 0;      // start of the unread bytes
  std::size_t prepared_ = 0;  // bytes at the end handed out by prepare() and not yet committed
};

// decode_record over a RecordBuffer: the same results, without the per-record move.
std::optional<Bytes> decode_record(RecordBuffer& buffer);

}  // namespace zq::proto
