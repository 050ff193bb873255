/*
 * Checks the frame codec against hand-written bytes, then with size limits, malformed runs,
 * padding and cut-off input. Inputs come from encode_frame or from raw headers built here, so the
 * decoder also meets headers the encoder refuses to write, such as an oversized length.
 * decode_frames, which returns owned frames, and visit_frames, which passes views to a callback,
 * are held to the same results. A run is good or bad as a whole: one bad frame fails it, whatever
 * came before.
 */
#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proto/encoding.hpp"
#include "proto/tests/test_hex.hpp"

namespace zq::proto {
namespace {

// A bad literal is reported without stopping the test, since gtest's fatal ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with empty bytes.
Bytes hex(std::string_view text) {
  auto b = hex_decode(text);
  EXPECT_TRUE(b) << text;
  return b.value_or(Bytes{});
}

using test::concat;

// Builds the seven header bytes by hand: kind, four bytes of stream id and two of length, both
// big-endian. The kind is a raw byte so that undefined kinds can be written, and the length need
// not match any payload. A length of 16385 (0x4001) becomes 40 01; anything above 65535 would lose
// its high bits.
Bytes frame_header(std::uint8_t kind, std::uint32_t stream, std::size_t len) {
  return {kind,
          static_cast<std::uint8_t>(stream >> 24),
          static_cast<std::uint8_t>(stream >> 16),
          static_cast<std::uint8_t>(stream >> 8),
          static_cast<std::uint8_t>(stream),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len)};
}

// The error text is read only when the check fails, because gtest evaluates the streamed message
// in that case alone. A failed decode yields an empty list, which looks like a run of nothing but
// padding; the recorded failure tells them apart.
std::vector<Frame> decoded_or_fail(ByteView plaintext) {
  auto frames = decode_frames(plaintext);
  EXPECT_TRUE(frames) << frames.error().debug_text();
  return frames ? *frames : std::vector<Frame>{};
}

TEST(Frame, FixturesEncodeAndDecodeBothWays) {
  struct Case {
    Frame frame;
    std::string_view wire;
  };
  const Case cases[] = {
      // kind, stream id, length, payload
      {{FrameKind::Open, 1, hex("0001010203040050")},
       "01"
       "00000001"
       "0008"
       "0001010203040050"},
      {{FrameKind::Data, 0x01020304, {'h', 'i'}},
       "02"
       "01020304"
       "0002"
       "6869"},
      {{FrameKind::Window, 7, hex("00040000")},
       "03"
       "00000007"
       "0004"
       "00040000"},
      {{FrameKind::Close, 0xffffffff, {}},
       "04"
       "ffffffff"
       "0000"},
      {{FrameKind::Ping, 0, {}},
       "05"
       "00000000"
       "0000"},
      {{FrameKind::Pong, 0, hex("abcd")},
       "06"
       "00000000"
       "0002"
       "abcd"},
      {{FrameKind::Datagram, 9, {0x35}},
       "08"
       "00000009"
       "0001"
       "35"},
      {{FrameKind::Fin, 3, {}},
       "09"
       "00000003"
       "0000"},
  };
  for (const auto& c : cases) {
    const Bytes wire = hex(c.wire);
    Bytes out{0xee};  // encode_frame appends
    auto n = encode_frame(c.frame, out);
    ASSERT_TRUE(n);
    // The count covers the frame alone, without the 0xee already in the buffer: 15 for the Open
    // fixture, 7 of header and 8 of payload.
    EXPECT_EQ(*n, wire.size());
    EXPECT_EQ(out, concat({{0xee}, wire})) << c.wire;
    EXPECT_EQ(decoded_or_fail(wire), std::vector<Frame>{c.frame}) << c.wire;
  }
}

TEST(Frame, LargestPayloadParsesAndOneMoreIsTooLarge) {
  const Bytes max_payload(MAX_FRAME_PAYLOAD, 0x5a);
  Bytes wire;
  ASSERT_TRUE(encode_frame(FrameKind::Data, 1, max_payload, wire));
  // 7 header bytes and 16384 of payload make 16391.
  EXPECT_EQ(wire.size(), MAX_FRAME_LEN);
  EXPECT_EQ(decoded_or_fail(wire), (std::vector<Frame>{{FrameKind::Data, 1, max_payload}}));

  // Encoding: nothing is appended.
  const Bytes over(MAX_FRAME_PAYLOAD + 1, 0);
  // The buffer starts with three bytes so that a header written before the length check would
  // show.
  Bytes out{1, 2, 3};
  auto n = encode_frame(Frame{FrameKind::Data, 1, over}, out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), FrameError::too_large(16385));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(Frame, MalformedRunsFailWithTheFirstError) {
  struct Case {
    const char* name;
    Bytes plaintext;
    FrameError error;
    std::string_view text;
  };
  const Bytes data_frame = concat({frame_header(2, 1, 3), {'a', 'b', 'c'}});
  const Case cases[] = {
      {"one byte", {0x02}, FrameError::truncated(), "truncated frame"},
      {"six bytes", {0x02, 0, 0, 0, 1, 0}, FrameError::truncated(), "truncated frame"},
      {"kind 0", frame_header(0, 1, 0), FrameError::unknown_type(0), "unknown frame type 0x00"},
      {"kind 10", frame_header(10, 1, 0), FrameError::unknown_type(10), "unknown frame type 0x0a"},
      {"kind 255", frame_header(255, 0, 0), FrameError::unknown_type(255),
       "unknown frame type 0xff"},
      // The kind is checked before the length, and the length before the truncation.
      {"kind 10, length 30000", frame_header(10, 1, 30000), FrameError::unknown_type(10),
       "unknown frame type 0x0a"},
      {"length 16385", concat({frame_header(2, 1, 16385), Bytes(16385, 0)}),
       FrameError::too_large(16385), "frame payload too large: 16385"},
      {"length 65535, no payload", frame_header(2, 1, 65535), FrameError::too_large(65535),
       "frame payload too large: 65535"},
      {"payload runs past the end", concat({frame_header(2, 1, 4), {'a', 'b', 'c'}}),
       FrameError::truncated(), "truncated frame"},
      {"good frame then a truncated one", concat({data_frame, frame_header(2, 1, 2), {'x'}}),
       FrameError::truncated(), "truncated frame"},
      {"good frame then a stray byte", concat({data_frame, {0x02}}), FrameError::truncated(),
       "truncated frame"},
      {"good frame then an unknown kind", concat({data_frame, frame_header(0x0b, 1, 0)}),
       FrameError::unknown_type(11), "unknown frame type 0x0b"},
  };
  for (const auto& c : cases) {
    auto frames = decode_frames(c.plaintext);
    ASSERT_FALSE(frames) << c.name;
    EXPECT_EQ(frames.error(), c.error) << c.name << ": " << frames.error().debug_text();
    EXPECT_EQ(frames.error().text(), c.text) << c.name;

    // The view decoder hands out nothing from a bad run either.
    int delivered = 0;
    // Several cases begin with a good frame, so a count of zero means the whole run is checked
    // before the first callback.
    auto visited = visit_frames(c.plaintext, [&](const FrameView&) { ++delivered; });
    ASSERT_FALSE(visited) << c.name;
    EXPECT_EQ(visited.error(), c.error) << c.name;
    EXPECT_EQ(delivered, 0) << c.name;
  }
}

TEST(Frame, PaddingIsNeverDelivered) {
  EXPECT_TRUE(decoded_or_fail({}).empty());

  // Kind 7 is padding. It is dropped whether it is empty, at the largest length or on a nonzero
  // stream, and a run of nothing else is a success with no frames.
  const Bytes padding_only = concat({frame_header(7, 0, 0), frame_header(7, 0, 5), Bytes(5, 0),
                                     frame_header(7, 42, 16384), Bytes(16384, 0)});
  EXPECT_TRUE(decoded_or_fail(padding_only).empty());

  // Padding sits before, between and after the real frames, so a decoder that skipped a wrong
  // number of bytes would lose its place. The count of 2 leaves padding out.
  const Bytes mixed = concat({frame_header(7, 0, 2),
                              {0, 0},
                              frame_header(2, 5, 1),
                              {'a'},
                              frame_header(7, 5, 0),
                              frame_header(9, 5, 0),
                              frame_header(7, 0, 3),
                              {0, 0, 0}});
  const std::vector<Frame> expected = {{FrameKind::Data, 5, {'a'}}, {FrameKind::Fin, 5, {}}};
  EXPECT_EQ(decoded_or_fail(mixed), expected);

  std::vector<Frame> visited;
  auto count = visit_frames(mixed, [&](const FrameView& f) {
    visited.push_back({f.kind, f.stream, Bytes(f.payload.begin(), f.payload.end())});
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(visited, expected);
}

// A run of frames cut short at every offset fails as truncated, except at frame boundaries, where
// it parses to exactly the frames before the cut.
TEST(Frame, RunCutAtEveryOffset) {
  const std::vector<Frame> frames = {{FrameKind::Data, 1, {'a', 'b', 'c'}},
                                     {FrameKind::Window, 1, {0, 0, 1, 0}},
                                     {FrameKind::Close, 1, {}},
                                     {FrameKind::Ping, 0, {}}};
  // The frames take 10, 11, 7 and 7 bytes, so the boundaries are 0, 10, 21, 28 and 35.
  Bytes run;
  std::vector<std::size_t> boundaries{0};
  for (const auto& f : frames) {
    ASSERT_TRUE(encode_frame(f, run));
    boundaries.push_back(run.size());
  }
  for (std::size_t cut = 0; cut <= run.size(); ++cut) {
    auto result = decode_frames(ByteView(run).first(cut));
    auto at = std::find(boundaries.begin(), boundaries.end(), cut);
    if (at == boundaries.end()) {
      ASSERT_FALSE(result) << "cut at " << cut;
      EXPECT_EQ(result.error(), FrameError::truncated()) << "cut at " << cut;
    } else {
      ASSERT_TRUE(result) << "cut at " << cut;
      // The position in the list equals the number of whole frames, because the list starts with
      // 0: a cut at 21 is found at index 2 and must give the first two frames.
      const auto whole = static_cast<std::size_t>(at - boundaries.begin());
      EXPECT_EQ(*result, std::vector<Frame>(frames.begin(), frames.begin() + whole));
    }
  }
}

TEST(Frame, ErrorsConvertToInvalidData) {
  EXPECT_EQ(frame_error_to_io(FrameError::unknown_type(10)),
            invalid_data("unknown frame type 0x0a"));
  EXPECT_EQ(frame_error_to_io(FrameError::too_large(16385)),
            invalid_data("frame payload too large: 16385"));
  EXPECT_EQ(frame_error_to_io(FrameError::truncated()), invalid_data("truncated frame"));
  EXPECT_EQ(fmt::format("reader: {}", FrameError::truncated()), "reader: truncated frame");
  // Here the unknown kind appears in decimal, while text() prints it as two hex digits.
  EXPECT_EQ(FrameError::unknown_type(10).debug_text(), "UnknownType(10)");
}

}  // namespace
}  // namespace zq::proto
