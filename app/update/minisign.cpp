/*
 * Turns minisign key and signature texts into fixed-size fields and checks a signature over a
 * block of data. The decode functions remove an outer base64 layer and hand the text to the
 * matching parse function, which splits it into lines and decodes the base64 inside. Both sides
 * then meet in verify_minisign, which needs a parsed key, a parsed signature and the exact bytes
 * that were signed. Nothing is kept between calls, and malformed text comes back as an error.
 */
#include "app/update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "proto/ed25519.hpp"
#include "proto/encoding.hpp"

namespace zq::app {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Two algorithm bytes, eight of key id, then the payload: 42 bytes for a key and 74 for a
// signature. The copies from offsets 2 and 10 further down rely on this layout.
constexpr std::size_t PUBLIC_KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;

Error encoding_error() { return invalid_data(std::string(MINISIGN_INVALID_ENCODING)); }

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With <= an empty text still gives one empty line, and a final "\n" gives an empty last line.
  // For "a\nb" start runs 0, 2, 4 and the loop stops as 4 is past the size of 3.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(ByteView data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = lines_of(trim(file_text));
  // The comment line is not examined, and lines after the second are ignored.
  if (lines.size() < 2) return encoding_error();
  const auto raw = proto::base64_decode(trim(lines[1]));
  if (!raw || raw->size() != PUBLIC_KEY_BYTES) return encoding_error();
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return invalid_data(std::string(MINISIGN_UNEXPECTED_ALGORITHM));
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text) {
  const auto text = proto::base64_decode(trim(base64_text));
  if (!text) return encoding_error();
  return parse_minisign_public_key(as_text(*text));
}

// Text that cannot be decoded gives false, so a malformed key is not reported as a missing one;
// decoding it again yields the actual error.
bool is_placeholder_update_key(std::string_view base64_text) {
  if (trim(base64_text).empty()) return true;
  const auto key = decode_minisign_public_key(base64_text);
  return key && proto::is_small_order_ed25519_key(key->key);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  const auto lines = lines_of(trim(file_text));
  if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) ||
      !lines[2].starts_with(TRUSTED_PREFIX)) {
    return encoding_error();
  }
  const auto raw = proto::base64_decode(trim(lines[1]));
  if (!raw || raw->size() != SIGNATURE_BYTES) return encoding_error();
  MinisignSignature sig;
  // The case of the second letter decides what verify_minisign hands to Ed25519: the hash for
  // "ED", the data itself for "Ed".
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return invalid_data(std::string(MINISIGN_UNEXPECTED_ALGORITHM));
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // Kept exactly as it stands after the prefix, since the global signature covers these bytes;
  // trimming it here would make verification fail.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  const auto global = proto::base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return encoding_error();
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64_text) {
  const auto text = proto::base64_decode(trim(base64_text));
  if (!text) return invalid_data("the signature is not valid base64");
  return parse_minisign_signature(as_text(*text));
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       ByteView data) {
  // Comparing ids first gives a clearer message for a wrong key; the two signature checks below
  // still decide the result.
  if (key.key_id != signature.key_id) return invalid_data(std::string(MINISIGN_OTHER_KEY));
  bool ok = false;
  if (signature.prehashed) {
    const auto digest = blake2b512(data);
    ok = digest && proto::ed25519_verify(key.key, *digest, signature.signature);
  } else {
    ok = proto::ed25519_verify(key.key, data, signature.signature);
  }
  if (!ok) return invalid_data(std::string(MINISIGN_VERIFICATION_FAILED));
  // The trusted comment is bound to the signature, so it cannot be swapped for another's.
  Bytes global(signature.signature.begin(), signature.signature.end());
  // The signed message is the 64 raw signature bytes followed directly by the comment, so a 5-byte
  // comment gives 69 bytes.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!proto::ed25519_verify(key.key, global, signature.global_signature)) {
    return invalid_data(std::string(MINISIGN_VERIFICATION_FAILED));
  }
  return {};
}

}  // namespace zq::app
