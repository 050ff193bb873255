/*
 * Turns the device identity into lines of text and back, and keeps that text sealed on disk.
 * Reading unprotects the file, falls back to its raw bytes, checks for UTF-8 and parses; when
 * needed, it then calls the writer to store the file in its protected form. Writing seals the text
 * before anything reaches the disk.
 */
#include "account/device_identity.hpp"

#include <openssl/crypto.h>

#include <map>

#include "platform/private_file.hpp"
#include "proto/encoding.hpp"
#include "runtime/unicode_space.hpp"

namespace zq::win {

std::string device_file_text(const DeviceIdentity& identity) {
  return "id=" + identity.id + "\ntoken=" + identity.token + "\nkey=" + identity.key + "\n";
}

std::optional<DeviceIdentity> parse_device_text(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a line feed, end is npos and substr takes the rest; text then becomes
    // empty, which ends the loop.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first "=" splits, so " token = a=b " gives the name "token" and the value "a=b".
    values[std::string(rt::trim_space(line.substr(0, eq)))] =
        std::string(rt::trim_space(line.substr(eq + 1)));
  }
  auto id = values.find("id");
  auto token = values.find("token");
  auto key = values.find("key");
  if (id == values.end() || token == values.end() || key == values.end()) return std::nullopt;
  return DeviceIdentity{id->second, token->second, key->second};
}

bool is_storable_device_value(std::string_view value) {
  // "a=b" passes, while " a" does not, because reading would return "a".
  return value.find('\n') == std::string_view::npos && rt::trim_space(value) == value;
}

std::optional<DeviceIdentity> read_device_file(const std::filesystem::path& data_dir,
                                               const platform::DataProtector& protector) {
  const auto stored = platform::read_whole_file(data_dir / DEVICE_FILE);
  if (!stored) return std::nullopt;
  auto plain = protector.unprotect(*stored);
  // Noted before the bytes are moved out, as the rewrite below depends on it.
  const bool was_protected = plain.has_value();
  const Bytes text = was_protected ? std::move(*plain) : Bytes(*stored);
  if (!proto::is_utf8(text)) return std::nullopt;
  auto identity = parse_device_text(as_text(text));
  // A plain file, or one that others may read, is written again in the protected form (0600).
  if (identity && (!was_protected || platform::open_to_others(data_dir / DEVICE_FILE))) {
    (void)write_device_file(data_dir, *identity, protector);
  }
  return identity;
}

Status write_device_file(const std::filesystem::path& data_dir, const DeviceIdentity& identity,
                         const platform::DataProtector& protector) {
  std::string text = device_file_text(identity);
  auto sealed = protector.protect(as_bytes(text));
  // Wipes the plain token and key before the result is checked, so a failed protect leaves no copy
  // in this buffer either.
  OPENSSL_cleanse(text.data(), text.size());
  if (!sealed) return std::move(sealed).error();
  return platform::write_private_file(data_dir / DEVICE_FILE, *sealed);
}

}  // namespace zq::win
