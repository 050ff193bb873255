#pragma once
// The operator's built-in data, compiled in from the text files of this folder (see README.md).

#include <span>
#include <string_view>

namespace zq::data {

// Domain suffixes of services that stay in the tunnel even inside a direct network.
extern const std::span<const std::string_view> TUNNEL_ONLY_SITES;

// Domains of Russian banks and payment services that always go around the tunnel.
extern const std::span<const std::string_view> BANK_DIRECT_SITES;

// The Russian networks as plain text: a '#' line naming the source, then one address/prefix
// per line, IPv4 in ascending order followed by IPv6, every line ended by a line feed.
extern const std::string_view RU_ADDRESS_RANGES;

}  // namespace zq::data
