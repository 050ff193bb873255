/*
 * Prints the GUID's high half first, each padded to 16 digits.
 */
#include "platform/tun.hpp"

#include <fmt/format.h>

namespace zq::platform {

std::string to_hex(const Guid& guid) { return fmt::format("{:016x}{:016x}", guid.high, guid.low); }

}  // namespace zq::platform
