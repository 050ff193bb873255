#pragma once
// The connection profile: the key=value text that starts an engine, and its parsed form.
//
// Lines end at "\n" (a "\r" before it belongs to the ending) and are trimmed of Unicode white
// space; blank lines and lines starting with "#" are skipped. Keys: relay (repeatable: URL, then
// optionally white space and comma-separated fallback dial addresses), url and fallback (one more
// relay, placed first), connect, direct, direct_net (repeatable), server_pub (hex of the relay's
// X25519 key and ML-KEM-768 encapsulation key), client_key (hex of the X25519 private key). Other
// keys are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/handshake.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::core {

inline constexpr std::size_t SERVER_PUB_SIZE = 32 + proto::mlkem768::ENCAPS_KEY_SIZE;  // 1216
inline constexpr std::size_t CLIENT_KEY_SIZE = 32;

struct Relay {
  std::string url;                    // as written; parsed when a carrier is built
  std::vector<std::string> fallback;  // dial addresses (host:port), possibly empty

  friend bool operator==(const Relay&, const Relay&) = default;
};

// One value per engine, shared read-only by its tasks.
struct Profile {
  std::vector<Relay> relays;  // never empty: the url relay first, then the relay lines in order
  std::optional<std::string> connect;
  std::vector<std::string> direct;
  std::vector<std::string> direct_net;
  proto::ServerKeys server_pub;  // validated, ready for encapsulation
  proto::ClientKey client_key;
};

// The profile, or an InvalidInput error "profile: <message>" for the first fault.
Result<Profile> parse_profile(std::string_view text);

// InvalidInput with the text "profile: " followed by the message.
Error profile_error(std::string_view message);

// Pairs of hex digits (either case, no prefix or separators) to bytes; nothing on an odd length or
// a pair that is not two hex digits.
std::optional<Bytes> decode_hex(std::string_view text);

}  // namespace zq::core
