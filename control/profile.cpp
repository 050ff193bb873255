/*
 * Parses the key=value profile text into a Profile in two stages. parse_profile cuts the text into
 * lines and hands the key and value of a line to ProfileFields::take, which stores the value or
 * decodes it as key material. Only after the last line are the relays put together and the
 * required parts checked, so the order of different keys does not matter. The first fault ends the
 * parse and no partial profile is returned.
 */
#include "control/profile.hpp"

#include <algorithm>

#include "proto/encoding.hpp"
#include "proto/secret.hpp"
#include "runtime/unicode_space.hpp"

namespace zq::core {

namespace {

// Wipes decoded key material when the parse step that holds it ends.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() { proto::wipe(bytes); }
};

std::vector<std::string> fallback_list(std::string_view piece) {
  std::vector<std::string> addresses;
  std::size_t start = 0;
  // Empty pieces are dropped: "a:1,,b:2," gives a:1 and b:2. A missing comma counts as the end of
  // the piece, and start then passes the size, which ends the loop.
  while (start <= piece.size()) {
    const std::size_t comma = std::min(piece.find(',', start), piece.size());
    if (comma > start) addresses.emplace_back(piece.substr(start, comma - start));
    start = comma + 1;
  }
  return addresses;
}

}  // namespace

Error profile_error(std::string_view message) {
  return invalid_input("profile: " + std::string(message));
}

std::optional<Bytes> decode_hex(std::string_view text) {
  // Empty text has an even length and gives empty bytes, not nothing; the callers here check the
  // size.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = proto::hex_digit_value(text[2 * i]);
    const int low = proto::hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The pairs decoded so far may belong to a private key.
      proto::wipe(out);
      return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

namespace {

// A profile's fields as its lines give them, before the checks of the whole.
struct ProfileFields {
  std::optional<std::string> url;
  std::optional<std::string> fallback;
  std::optional<std::string> connect;
  std::vector<Relay> relays;
  std::vector<std::string> direct;
  std::vector<std::string> direct_net;
  std::optional<proto::ServerKeys> server_pub;
  std::optional<proto::ClientKey> client_key;

  // One line's key and value. Any other key, the empty key included, is ignored.
  Status take(std::string_view key, std::string_view value) {
    // A repeated url, connect, fallback, server_pub or client_key line replaces the earlier one,
    // while direct, direct_net and relay lines add up.
    if (key == "url") {
      url = std::string(value);
    } else if (key == "connect") {
      connect = std::string(value);
    } else if (key == "fallback") {
      fallback = std::string(value);
    } else if (key == "direct") {
      direct.emplace_back(value);
    } else if (key == "direct_net") {
      direct_net.emplace_back(value);
    } else if (key == "relay") {
      // Only the first two pieces count, so the fallback addresses must be joined by commas
      // without blanks.
      const auto pieces = rt::split_space(value);
      if (pieces.empty()) return profile_error("relay without url");
      relays.push_back(Relay{std::string(pieces[0]), pieces.size() > 1
                                                         ? fallback_list(pieces[1])
                                                         : std::vector<std::string>{}});
    } else if (key == "server_pub") {
      return take_server_pub(value);
    } else if (key == "client_key") {
      return take_client_key(value);
    }
    return {};
  }

  Status take_server_pub(std::string_view value) {
    auto decoded = decode_hex(value);
    if (!decoded) return profile_error("server_pub hex");
    // Must precede subspan(32), which needs at least 32 bytes.
    if (decoded->size() != SERVER_PUB_SIZE) return profile_error("server_pub");
    auto kem = proto::mlkem768::EncapsKey::decode(ByteView(*decoded).subspan(32));
    if (!kem) return profile_error("server_pub");
    proto::noise::PublicKey x25519;
    std::copy_n(decoded->begin(), x25519.size(), x25519.begin());
    server_pub.emplace(proto::ServerKeys{x25519, *kem});
    return {};
  }

  Status take_client_key(std::string_view value) {
    auto decoded = decode_hex(value);
    if (!decoded) return profile_error("client_key");
    // Takes over the bytes before the size test, so a key of the wrong length is wiped too.
    WipedBytes wiped{std::move(*decoded)};
    if (wiped.bytes.size() != CLIENT_KEY_SIZE) return profile_error("client_key");
    client_key.emplace(std::span<const std::uint8_t>(wiped.bytes).first<CLIENT_KEY_SIZE>());
    return {};
  }
};

}  // namespace

Result<Profile> parse_profile(std::string_view text) {
  ProfileFields f;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = rt::trim_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;

    // Splits at the first '=', so a value may contain more of them: direct=a=b gives the value
    // a=b.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return profile_error("line without '='");
    auto taken = f.take(rt::trim_space(line.substr(0, eq)), rt::trim_space(line.substr(eq + 1)));
    if (!taken) return std::move(taken).error();
  }

  if (f.url) {
    std::vector<std::string> url_fallback;
    // The fallback line is one address and is not split at commas; without a url line it has no
    // effect.
    if (f.fallback) url_fallback.push_back(*f.fallback);
    f.relays.insert(f.relays.begin(), Relay{*f.url, std::move(url_fallback)});
  }
  // With several parts missing, the relay is named first, then server_pub, then client_key.
  if (f.relays.empty()) return profile_error("no relay");
  if (!f.server_pub) return profile_error("missing server_pub");
  if (!f.client_key) return profile_error("missing client_key");
  return Profile{std::move(f.relays),     std::move(f.connect), std::move(f.direct),
                 std::move(f.direct_net), *f.server_pub,        *f.client_key};
}

}  // namespace zq::core
