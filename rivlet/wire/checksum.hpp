#pragma once
// The Internet checksum (RFC 1071) and the pseudo-headers of RFC 768 / RFC 793 / RFC 8200 §8.1.
//
// Sums run over the bytes in memory order; one's-complement addition does not care about byte
// order (RFC 1071 §2(B)), so the final value is converted once. Every piece but the last must
// have an even length, as headers do.

#include <cstdint>

#include "rivlet/wire/address.hpp"
#include "runtime/bytes.hpp"

namespace rivlet::wire {

class Checksum {
 public:
  Checksum& add(zq::ByteView bytes);
  // A 16-bit value as it stands in a header (host number, sent big-endian).
  Checksum& add_u16(std::uint16_t value);
  // The pseudo-header for an upper-layer packet of `length` bytes of protocol `protocol`.
  Checksum& add_pseudo_header(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                              std::uint32_t length);

  // The value for the header's checksum field (one's complement of the sum), as a host number.
  std::uint16_t finish() const;
  // True when the bytes summed include a correct checksum field.
  bool verifies() const { return finish() == 0; }

 private:
  std::uint64_t sum_ = 0;
};

// Checksum of a header alone (IPv4 header checksum).
std::uint16_t checksum(zq::ByteView bytes);

}  // namespace rivlet::wire
