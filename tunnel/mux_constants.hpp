#pragma once
// Constants of the stream multiplexer: protocol values that both ends rely on first, then the
// tuning of this side.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zq::tunnel {

// ---- protocol ----

// Initial send window and initial receive credit of every stream, in each direction.
inline constexpr std::uint64_t STREAM_WINDOW = 524288;
// Once more than this many payload bytes of a stream were queued, its later frames go to the
// bulk queue.
inline constexpr std::uint64_t BULK_THRESHOLD = 262144;
// Credit the peer may hold is refused beyond this: a window never grows to 2^60 bytes.
inline constexpr std::uint64_t SEND_WINDOW_LIMIT = std::uint64_t{1} << 60;

// Target sizes of a record's padded plaintext; above the last one, whole steps of PAD_STEP.
inline constexpr std::array<std::size_t, 4> PAD_BUCKETS = {256, 512, 1024, 2048};
inline constexpr std::size_t PAD_STEP = 1024;

// ---- timers ----

inline constexpr std::chrono::seconds IDLE_TIMEOUT{60};
inline constexpr std::chrono::seconds KEEPALIVE_TICK{5};
// A keep-alive Ping goes out on the tick after 15 s of counted ticks, so every 20 s.
inline constexpr std::uint64_t KEEPALIVE_PING_AFTER_MS = 15000;
// Ticks further apart than this mean the machine slept or stalled.
inline constexpr std::uint64_t KEEPALIVE_GAP_MS = 15000;
// Sending after this long without a record from the peer starts a liveness probe.
inline constexpr std::uint64_t SILENCE_BEFORE_PROBE_MS = 25000;
// How long a liveness probe waits for any record.
inline constexpr std::chrono::seconds PROBE_WAIT{6};

// ---- queues and batching ----

inline constexpr std::size_t CARRIER_QUEUE = 8;
// Frames (not entries: an entry may hold two Data frames) that each queue holds.
inline constexpr std::size_t DATA_QUEUE = 64;
inline constexpr std::size_t BULK_QUEUE = 64;
inline constexpr std::size_t DATAGRAM_QUEUE = 256;
// The writer keeps adding ready frames while its batch is at most this long.
inline constexpr std::size_t BATCH_SOFT_LIMIT = 32767;
// A received payload is left in the record's buffer (shared by the record's chunks, or taken by a
// last Datagram) when it fills at least 1/TAKEOVER_RATIO of that buffer; a smaller one is copied
// out, so that it does not hold a large buffer while it waits to be read.
inline constexpr std::size_t TAKEOVER_RATIO = 4;
// Pending credit above this goes back to the peer at once.
inline constexpr std::uint64_t CREDIT_RETURN_BATCH = 65535;
// Pong bytes (frames with headers) that may wait for the writer; Pings beyond this are not
// answered, so a peer that pings without reading cannot make the control queue grow.
inline constexpr std::size_t PONG_BACKLOG_LIMIT = 65536;
// Streams the relay role keeps waiting for accept(); an open beyond them is refused with a Close.
// A client opening a thousand flows at once sends their opens in a few records, faster than the
// accept loop takes them.
inline constexpr std::size_t ACCEPT_QUEUE = 4096;

// ---- close reasons ----

namespace reason {
inline constexpr std::string_view CARRIER_CLOSED = "carrier closed";
inline constexpr std::string_view IDLE_TIMEOUT = "no data from peer (idle timeout)";
inline constexpr std::string_view READER_PREFIX = "reader: ";
inline constexpr std::string_view WRITER_STOPPED = "writer stopped";
inline constexpr std::string_view WRITER_PREFIX = "writer: ";
inline constexpr std::string_view NO_REPLY_AFTER_SILENCE = "no reply to new data after a silence";
inline constexpr std::string_view NO_REPLY_AFTER_SLEEP = "no reply after device sleep";
inline constexpr std::string_view DROPPED_LOCALLY = "dropped locally";
}  // namespace reason

}  // namespace zq::tunnel
