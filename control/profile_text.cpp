/*
 * Builds the profile text by plain joining, in two parts that a caller can append to each other;
 * values are neither checked nor escaped, so they must hold no line feed of their own.
 */
#include "control/profile_text.hpp"

#include "runtime/unicode_space.hpp"

namespace zq::win {

std::string profile_text(std::span<const ProfileRelay> relays, std::string_view server_pub,
                         std::string_view client_key) {
  std::string text;
  for (const ProfileRelay& relay : relays) {
    std::string line = "relay=" + relay.url + " ";
    for (std::size_t i = 0; i < relay.fallback.size(); ++i) {
      if (i > 0) line += ',';
      line += relay.fallback[i];
    }
    // A relay without fallback addresses leaves no blank behind its URL.
    text += rt::trim_space_end(line);
    text += '\n';
  }
  text += "server_pub=";
  text += server_pub;
  // The line feed in front ends the server_pub line.
  text += "\nclient_key=";
  text += client_key;
  text += '\n';
  return text;
}

std::string direct_lines(std::span<const std::string> sites) {
  std::string text;
  for (const std::string& site : sites) text += "direct=" + site + "\n";
  return text;
}

}  // namespace zq::win
