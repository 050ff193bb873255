#pragma once
// Writes the connection profile text that the service's parser reads: one "relay=" line per relay
// (URL, a blank and the fallback addresses joined by ","), then "server_pub=" and "client_key=",
// then one "direct=" line per site. Every line ends with a line feed; values are written as given.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq::win {

struct ProfileRelay {
  std::string url;
  std::vector<std::string> fallback;
};

// The relay, server_pub and client_key lines.
std::string profile_text(std::span<const ProfileRelay> relays, std::string_view server_pub,
                         std::string_view client_key);

// One "direct=" line per site, in the given order, duplicates included.
std::string direct_lines(std::span<const std::string> sites);

}  // namespace zq::win
