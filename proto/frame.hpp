#pragma once
// Frames: the plaintext of every record after the handshake is a run of frames, each a 7-byte
// header (kind, stream id, payload length; big-endian) and its payload. Frames follow one another
// with no gaps and no count; the record's length ends the run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "proto/constants.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::proto {

enum class FrameKind : std::uint8_t {
  Open = 1,      // a new stream; payload is a Target
  Data = 2,      // stream data, 1..16384 bytes
  Window = 3,    // send credit, u32 big-endian
  Close = 4,     // the stream is gone
  Ping = 5,      // stream 0; answered by a Pong echoing the payload
  Pong = 6,      // stream 0
  Padding = 7,   // zero bytes filling a record; never delivered
  Datagram = 8,  // one UDP payload
  Fin = 9,       // end of the stream's data; the stream stays registered
};

// The kind for a wire byte, or nothing for 0 and 10..255.
std::optional<FrameKind> frame_kind_from_byte(std::uint8_t b);
std::string_view to_string(FrameKind kind);

struct Frame {
  FrameKind kind = FrameKind::Data;
  std::uint32_t stream = 0;  // 0 is the session itself (Ping, Pong, Padding)
  Bytes payload;             // at most MAX_FRAME_PAYLOAD bytes

  friend bool operator==(const Frame&, const Frame&) = default;
};

// A frame whose payload points into the plaintext it was parsed from.
struct FrameView {
  FrameKind kind = FrameKind::Data;
  std::uint32_t stream = 0;
  ByteView payload;
};

// The parse and encode error.
class FrameError {
 public:
  enum class Kind : std::uint8_t { UnknownType, TooLarge, Truncated };

  static FrameError unknown_type(std::uint8_t kind_byte) { return {Kind::UnknownType, kind_byte}; }
  static FrameError too_large(std::size_t size) { return {Kind::TooLarge, size}; }
  static FrameError truncated() { return {Kind::Truncated, 0}; }

  Kind kind() const { return kind_; }
  // The kind byte of UnknownType, the payload length of TooLarge, 0 for Truncated.
  std::size_t value() const { return value_; }

  // "unknown frame type 0x0a", "frame payload too large: 16385", "truncated frame".
  std::string text() const;
  // The variant's name with what it carries: "UnknownType(10)", "TooLarge(16385)", "Truncated".
  std::string debug_text() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;

 private:
  FrameError(Kind kind, std::size_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::size_t value_;
};

// An I/O error of kind InvalidData whose text is the frame error's text.
Error frame_error_to_io(const FrameError& error);

// Appends the frame's wire form to `out` and returns the number of bytes appended. A payload over
// MAX_FRAME_PAYLOAD bytes gives TooLarge carrying its length, and nothing is appended.
Result<std::size_t, FrameError> encode_frame(const Frame& frame, Bytes& out);
Result<std::size_t, FrameError> encode_frame(FrameKind kind, std::uint32_t stream, ByteView payload,
                                             Bytes& out);

// Checks a whole frame run: the error of its first bad frame, or the number of frames that are not
// Padding. Checks run in wire order and, within a frame, kind, then declared length, then whether
// the payload is all there; so an unknown kind is reported before an oversized length.
Result<std::size_t, FrameError> check_frames(ByteView plaintext);

// Walks a run that check_frames accepted, skipping Padding. Undefined on an unchecked run.
class FrameCursor {
 public:
  explicit FrameCursor(ByteView checked_plaintext) : rest_(checked_plaintext) {}
  std::optional<FrameView> next();

 private:
  ByteView rest_;
};

// Parses one record's plaintext into its frames in wire order, Padding dropped. The whole run is
// checked before anything is returned: one bad frame fails the record and no frame is delivered.
Result<std::vector<Frame>, FrameError> decode_frames(ByteView plaintext);

// The allocation-free form of decode_frames: checks the whole run, then calls `fn(FrameView)` for
// each frame that is not Padding. On error `fn` is never called. Returns the number of frames
// given.
template <class Fn>
Result<std::size_t, FrameError> visit_frames(ByteView plaintext, Fn&& fn) {
  auto count = check_frames(plaintext);
  if (!count) return count;
  FrameCursor cursor(plaintext);
  while (auto frame = cursor.next()) fn(*frame);
  return count;
}

}  // namespace zq::proto

template <>
struct fmt::formatter<zq::proto::FrameError> : fmt::formatter<std::string_view> {
  auto format(const zq::proto::FrameError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

template <>
struct fmt::formatter<zq::proto::FrameKind> : fmt::formatter<std::string_view> {
  auto format(zq::proto::FrameKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zq::proto::to_string(k), ctx);
  }
};
