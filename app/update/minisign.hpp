#pragma once
// Minisign signatures (https://jedisct1.github.io/minisign/), as update packages carry them.
//
// A public-key file is an untrusted comment line and the base64 of: the algorithm "Ed", an 8-byte
// key id and the 32-byte Ed25519 key. A signature file has four lines: an untrusted comment, the
// base64 of the algorithm, the signer's key id and a 64-byte Ed25519 signature, then
// "trusted comment: " with its text, then the base64 of a 64-byte "global" signature over the
// first signature followed by the trusted comment's text. The algorithm "ED" signs the BLAKE2b-512
// hash of the data; the legacy "Ed" signs the data itself (RFC 8032, pure Ed25519 either way).
//
// The updater takes both files as the standard base64 of their whole text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::app {

inline constexpr std::string_view MINISIGN_INVALID_ENCODING = "Invalid encoding in minisign data";
inline constexpr std::string_view MINISIGN_UNEXPECTED_ALGORITHM = "Unexpected signature algorithm";
inline constexpr std::string_view MINISIGN_VERIFICATION_FAILED =
    "The signature verification failed";
inline constexpr std::string_view MINISIGN_OTHER_KEY =
    "The signature was created with a different key than the one provided";

// A build whose update key is empty or a point of small order (the zero-byte placeholder) turns
// updates off with this text, since such a key would "verify" packages that nobody signed.
inline constexpr std::string_view NO_UPDATE_KEY = "updates are off: this build has no update key";

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file (its second line holds the key).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The standard base64 of a public-key file.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text);

// Whether the standard base64 of a public-key file is empty or holds a key of small order.
bool is_placeholder_update_key(std::string_view base64_text);

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);
// The standard base64 of a signature file; a text that is not base64 fails with a text that says
// so.
Result<MinisignSignature> decode_minisign_signature(std::string_view base64_text);

// Key id, then the data's signature, then the global signature over the trusted comment.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       ByteView data);

}  // namespace zq::app
