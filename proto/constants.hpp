#pragma once
// Protocol constants of the tunnel's wire units.

#include <cstddef>

namespace zq::proto {

inline constexpr std::size_t MAX_RECORD = 65535;

}  // namespace zq::proto
