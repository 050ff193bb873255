/*
 * Writes frames and parses runs of them in two passes. check_frames validates the whole run, then
 * FrameCursor walks the same bytes without checks of its own. decode_frames joins the two passes
 * and copies each payload, whereas a view from the cursor is valid only as long as the plaintext
 * it points into.
 */
#include "proto/frame.hpp"

#include "runtime/byte_order.hpp"

namespace zq::proto {

std::optional<FrameKind> frame_kind_from_byte(std::uint8_t b) {
  // The bounds are the first and last enumerators, so a new kind needs a wider range here as well
  // as a case in to_string.
  if (b < 1 || b > 9) return std::nullopt;
  return static_cast<FrameKind>(b);
}

std::string_view to_string(FrameKind kind) {
  switch (kind) {
    case FrameKind::Open: return "Open";
    case FrameKind::Data: return "Data";
    case FrameKind::Window: return "Window";
    case FrameKind::Close: return "Close";
    case FrameKind::Ping: return "Ping";
    case FrameKind::Pong: return "Pong";
    case FrameKind::Padding: return "Padding";
    case FrameKind::Datagram: return "Datagram";
    case FrameKind::Fin: return "Fin";
  }
  return "Unknown";
}

std::string FrameError::text() const {
  switch (kind_) {
    case Kind::UnknownType: return fmt::format("unknown frame type {:#04x}", value_);
    case Kind::TooLarge: return fmt::format("frame payload too large: {}", value_);
    case Kind::Truncated: return "truncated frame";
  }
  return "truncated frame";
}

std::string FrameError::debug_text() const {
  switch (kind_) {
    case Kind::UnknownType: return fmt::format("UnknownType({})", value_);
    case Kind::TooLarge: return fmt::format("TooLarge({})", value_);
    case Kind::Truncated: return "Truncated";
  }
  return "Truncated";
}

Error frame_error_to_io(const FrameError& error) { return invalid_data(error.text()); }

Result<std::size_t, FrameError> encode_frame(const Frame& frame, Bytes& out) {
  return encode_frame(frame.kind, frame.stream, frame.payload, out);
}

Result<std::size_t, FrameError> encode_frame(FrameKind kind, std::uint32_t stream, ByteView payload,
                                             Bytes& out) {
  // Tested before the first append, so a refused frame leaves the buffer untouched; it also keeps
  // the 16-bit length cast below from losing bits.
  if (payload.size() > MAX_FRAME_PAYLOAD) return FrameError::too_large(payload.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  append_be(out, stream);
  append_be(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return FRAME_HEADER_LEN + payload.size();
}

Result<std::size_t, FrameError> check_frames(ByteView plaintext) {
  std::size_t count = 0;
  while (!plaintext.empty()) {
    if (plaintext.size() < FRAME_HEADER_LEN) return FrameError::truncated();
    const auto kind = frame_kind_from_byte(plaintext[0]);
    if (!kind) return FrameError::unknown_type(plaintext[0]);
    // The length follows the kind byte and the four stream id bytes. Its 16 bits can declare up to
    // 65535, hence the separate limit of 16384.
    const std::size_t len = load_be16(plaintext, 5);
    if (len > MAX_FRAME_PAYLOAD) return FrameError::too_large(len);
    // With a declared length of 3, ten bytes must remain; passing this test keeps the subspan
    // below in range.
    if (plaintext.size() < FRAME_HEADER_LEN + len) return FrameError::truncated();
    if (*kind != FrameKind::Padding) ++count;
    plaintext = plaintext.subspan(FRAME_HEADER_LEN + len);
  }
  return count;
}

std::optional<FrameView> FrameCursor::next() {
  while (!rest_.empty()) {
    // The cast and the reads below rely on check_frames having seen these bytes: an unchecked run
    // could yield a kind that does not exist or read past the end.
    const auto kind = static_cast<FrameKind>(rest_[0]);
    const std::uint32_t stream = load_be32(rest_, 1);
    const std::size_t len = load_be16(rest_, 5);
    ByteView payload = rest_.subspan(FRAME_HEADER_LEN, len);
    // Advanced before the kind is tested, so a Padding frame is stepped over and the loop goes on
    // to the next one.
    rest_ = rest_.subspan(FRAME_HEADER_LEN + len);
    if (kind != FrameKind::Padding) return FrameView{kind, stream, payload};
  }
  return std::nullopt;
}

Result<std::vector<Frame>, FrameError> decode_frames(ByteView plaintext) {
  auto count = check_frames(plaintext);
  if (!count) return count.error();
  std::vector<Frame> frames;
  frames.reserve(*count);
  FrameCursor cursor(plaintext);
  while (auto f = cursor.next()) {
    frames.push_back(Frame{f->kind, f->stream, Bytes(f->payload.begin(), f->payload.end())});
  }
  return frames;
}

}  // namespace zq::proto
