#pragma once
// Reading a (possibly compressed) domain name from a DNS message, RFC 1035 section 4.1.4.

#include <cstddef>
#include <optional>
#include <string>

#include "runtime/bytes.hpp"

namespace zq::core {

struct DnsName {
  std::string name;  // labels joined by '.', ASCII lower-cased, invalid UTF-8 as U+FFFD
  std::size_t end;   // offset just after the name in the message
};

// At most this many labels and compression pointers are followed, so a pointer loop ends.
inline constexpr int kDnsNameSteps = 64;

// The name at `offset`, or nothing when a label or pointer runs past the end of the message.
std::optional<DnsName> dns_read_name(ByteView message, std::size_t offset);

}  // namespace zq::core
