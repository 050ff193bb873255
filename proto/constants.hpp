#pragma once
// Protocol constants of the tunnel's wire units.

#include <cstddef>

namespace zq::proto {

// Largest record payload: the record's length field is 16 bits.
inline constexpr std::size_t MAX_RECORD = 65535;
// Bytes of the record's length prefix.
inline constexpr std::size_t RECORD_HEADER_LEN = 2;

// Largest payload of one frame.
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 16384;
// Frame header: kind (1), stream id (4), payload length (2).
inline constexpr std::size_t FRAME_HEADER_LEN = 7;
// Largest frame on the wire.
inline constexpr std::size_t MAX_FRAME_LEN = FRAME_HEADER_LEN + MAX_FRAME_PAYLOAD;

// Longest domain name a target can carry: its length is one byte.
inline constexpr std::size_t MAX_TARGET_DOMAIN = 255;

}  // namespace zq::proto
