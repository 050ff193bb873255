#pragma once
// Padding of a batch: every record's plaintext is brought to one of a few sizes so that the
// record sizes say little about the traffic inside. Small batches go to a bucket (256, 512, 1024,
// 2048 bytes), larger ones to a whole number of KiB. Pure functions.

#include <cstddef>

#include "runtime/bytes.hpp"

namespace zq::tunnel {

// The padded plaintext size for a batch of n frame bytes. Never 1 to 6 bytes above n (a Padding
// frame needs its 7-byte header) and never more than 2041 above it.
std::size_t pad_target(std::size_t n);

// Appends one Padding frame on stream 0 that brings `batch` to pad_target(batch.size()) bytes.
// Returns the bytes added, header included (0 when the batch already has a target size).
std::size_t pad_batch(Bytes& batch);

}  // namespace zq::tunnel
