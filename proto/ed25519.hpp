#pragma once
// Ed25519 signature checks (RFC 8032, pure Ed25519: no prehash, no context) for every key the
// program takes: the signed configuration's key and the update key.
//
// A public key of small order, the neutral point above all, is refused. With such a key A the
// cofactorless equation [s]B = R + [k]A holds for s = 0 and R = -[k]A, and [k]A takes at most
// eight values, so anyone forges a signature in a few tries without a secret key. A placeholder
// key of zero bytes is such a point (order 4). A point of small order as R with an honest key
// proves nothing against the key holder and is not refused for that alone.

#include "runtime/bytes.hpp"

namespace zq::proto {

inline constexpr std::size_t ED25519_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Whether `key` encodes a point of small order: one of the eight points of the torsion subgroup,
// in its canonical encoding or a non-canonical one (a y of p or more, or a sign bit set for x = 0).
bool is_small_order_ed25519_key(ByteView key);

// Whether `key` may serve as a verifying key: 32 bytes and not of small order. (Bytes that do not
// decode to a point pass here and then fail every check.)
bool is_usable_ed25519_key(ByteView key);

// s below the group order and the cofactorless equation, under a usable key. Every other input
// (wrong sizes, a key that does not decode or is of small order) is a failed check.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace zq::proto
