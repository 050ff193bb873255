#pragma once
// The tunnel's process-wide byte counters. Atomic, added to by the sessions and read by the engine
// (stall watchdog, status line) without locks.

#include <atomic>
#include <cstdint>

namespace zq::tunnel {

// Record payload bytes received (ciphertext, before decryption).
extern std::atomic<std::uint64_t> RX_BYTES;
// Frame bytes of sent batches, before padding.
extern std::atomic<std::uint64_t> TX_BYTES;
// Padding bytes added to sent batches.
extern std::atomic<std::uint64_t> PAD_BYTES;
// Data bytes handed to streams and not yet taken by their flows. Signed so that a reader of the
// figure can treat a transient negative value as 0.
extern std::atomic<std::int64_t> RX_QUEUED;

// Sets all four to 0. Tests only: the service never resets them.
void reset_counters_for_tests();

}  // namespace zq::tunnel
