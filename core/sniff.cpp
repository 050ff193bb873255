/*
 * Judges when enough first bytes have arrived and extracts a host name from them, either from a
 * TLS ClientHello or from an HTTP request. The functions only read the buffer and keep no state,
 * so they can be called again as it grows and one parser can be tried after the other. A parser
 * that meets a form it doesn't expect returns nothing.
 */
#include "core/sniff.hpp"

#include <string_view>

#include "runtime/byte_order.hpp"
#include "runtime/utf8_text.hpp"

namespace zq::core {
namespace {

constexpr std::size_t kRecordHeader = 5;
constexpr std::uint16_t kServerNameExtension = 0;

bool equals_ascii_nocase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool sniff_complete(ByteView buffer) {
  if (buffer.size() >= kSniffLimit) return true;
  if (buffer.empty()) return false;
  if (buffer.size() < kRecordHeader || buffer[0] != kTlsHandshakeRecord) return true;
  // Bytes 3 and 4 hold the record's body length: a length of 512 makes the record complete at 517
  // bytes.
  return buffer.size() >= kRecordHeader + load_be16(buffer, 3);
}

std::optional<std::string> sniff_tls_server_name(ByteView b) {
  // Offsets: record header (5), handshake type (1) and length (3), version (2), random (32),
  // then the session id length at 43.
  const std::size_t n = b.size();
  if (n <= 43 || b[0] != kTlsHandshakeRecord || b[5] != kTlsClientHello) return std::nullopt;
  const std::size_t session_id = b[43];
  // Keeps both bytes of the cipher suites length, at 44 and 45 plus the session id length, inside
  // the buffer.
  if (session_id + 45 >= n) return std::nullopt;
  const std::size_t suites = load_be16(b, 44 + session_id);
  const std::size_t m = 46 + session_id + suites;  // compression methods length
  if (m >= n) return std::nullopt;
  // With a 32-byte session id, 32 bytes of suites and one compression method, `m` is 110, `e` is
  // 112 and the first extension starts at 114.
  const std::size_t e = m + 1 + b[m];  // extensions length
  if (e + 1 >= n) return std::nullopt;
  // The smaller of the buffer and the declared extensions length, so a hello that is cut short can
  // still be walked as far as it goes.
  const std::size_t end = std::min(n, e + 2 + load_be16(b, e));
  std::size_t p = e + 2;
  while (p + 4 <= end) {
    const std::size_t type = load_be16(b, p);
    const std::size_t length = load_be16(b, p + 2);
    if (type == kServerNameExtension) {
      // list length (2), name type (1), name length (2), name
      if (p + 8 >= n) return std::nullopt;
      const std::size_t k = load_be16(b, p + 7);
      // A name that runs past the buffer yields nothing rather than a shortened name.
      if (p + 9 + k > n) return std::nullopt;
      std::string name(as_text(b.subspan(p + 9, k)));
      if (!rt::is_valid_utf8(name)) return std::nullopt;
      rt::ascii_lowercase(name);
      return name;
    }
    // Moves at least the 4 header bytes, so an empty extension can't hold up the loop.
    p += 4 + length;
  }
  return std::nullopt;
}

std::optional<std::string> sniff_http_host(ByteView buffer) {
  const std::string_view text = as_text(buffer.subspan(0, std::min(buffer.size(), kSniffLimit)));
  if (!rt::is_valid_utf8(text)) return std::nullopt;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t newline = text.find('\n', start);
    std::string_view line = text.substr(
        start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      // The request line must be present with its version at the end; this turns away other
      // protocols before any header is looked at.
      if (!line.ends_with("HTTP/1.1") && !line.ends_with("HTTP/1.0")) return std::nullopt;
      first = false;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equals_ascii_nocase(line.substr(0, colon), "host")) {
      std::string_view value = rt::trim_unicode_space(line.substr(colon + 1));
      // Without a colon find() gives npos and the whole value stays; "Example.com:8080" becomes
      // "example.com" after lowering.
      value = value.substr(0, value.find(':'));
      std::string host(value);
      rt::ascii_lowercase(host);
      return host;
    }
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  return std::nullopt;
}

}  // namespace zq::core
