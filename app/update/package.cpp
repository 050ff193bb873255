/*
 * Finds the Debian package inside a downloaded update and returns its bytes. extract_installer
 * takes a bare package as it is; for a ZIP it looks up the first matching entry in the central
 * directory, unpacks that entry in memory and checks that the result is a Debian package too.
 * Offsets and lengths read from the archive are compared with the buffer before they are used, and
 * a failure on the way ends in the same invalid-format error.
 */
#include "app/update/package.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace zq::app {
namespace {

// ZIP layout: APPNOTE.TXT (PKWARE), sections 4.3.7 (local header), 4.3.12 (central directory
// header) and 4.3.16 (end of central directory record). ZIP64 is not needed for packages.
constexpr std::uint32_t LOCAL_HEADER_SIG = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER_SIG = 0x02014b50;
constexpr std::uint32_t END_OF_DIRECTORY_SIG = 0x06054b50;
// These sizes cover only the fixed part of each record; names, extra fields and comments of
// variable length follow it.
constexpr std::size_t END_OF_DIRECTORY_SIZE = 22;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATE = 8;

Error invalid_format() { return invalid_data(std::string(INVALID_BINARY_FORMAT)); }

// Reads little-endian without a bounds check, so the caller must make sure that both bytes exist.
// The bytes 34 12 give 0x1234.
std::uint16_t u16(ByteView d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}
std::uint32_t u32(ByteView d, std::size_t at) {
  // Each byte is widened to unsigned before the shift, because a top byte of 0x80 or more shifted
  // by 24 would not fit a signed int.
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
         static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

bool is_zip(ByteView data) { return data.size() >= 4 && u32(data, 0) == LOCAL_HEADER_SIG; }

// The extension must be given in lower case and without its dot; only the name is lowered.
// "Tool.DEB" matches "deb", while a name without a dot does not.
bool has_extension(std::string_view name, std::string_view extension) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 != extension.size()) return false;
  return std::equal(extension.begin(), extension.end(), name.begin() + dot + 1, [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint32_t local_offset = 0;
};

std::optional<ZipEntry> first_entry_with_extension(ByteView zip, std::string_view extension) {
  if (zip.size() < END_OF_DIRECTORY_SIZE) return std::nullopt;
  // The end record sits at the end, after a comment of at most 65535 bytes.
  const std::size_t lowest =
      zip.size() > END_OF_DIRECTORY_SIZE + 0xffff ? zip.size() - END_OF_DIRECTORY_SIZE - 0xffff : 0;
  std::optional<std::size_t> end;
  // Searches backwards. The decrement happens in the condition, so a 100-byte file starts at 79,
  // tests offset 78 first and 0 last, and the unsigned index never wraps inside the body.
  for (std::size_t at = zip.size() - END_OF_DIRECTORY_SIZE + 1; at-- > lowest;) {
    // The comment length must lead exactly to the end of the file; otherwise the same four bytes
    // inside a comment could pass for the record.
    if (u32(zip, at) == END_OF_DIRECTORY_SIG &&
        at + END_OF_DIRECTORY_SIZE + u16(zip, at + 20) == zip.size()) {
      end = at;
      break;
    }
  }
  if (!end) return std::nullopt;
  const std::size_t count = u16(zip, *end + 10);
  std::size_t at = u32(zip, *end + 16);
  for (std::size_t i = 0; i < count; ++i) {
    // Headers must lie wholly before the end record. This also stops a walk whose last step went
    // too far.
    if (at + CENTRAL_HEADER_SIZE > *end || u32(zip, at) != CENTRAL_HEADER_SIG) return std::nullopt;
    const std::size_t name_len = u16(zip, at + 28);
    const std::size_t extra_len = u16(zip, at + 30);
    const std::size_t comment_len = u16(zip, at + 32);
    if (at + CENTRAL_HEADER_SIZE + name_len > *end) return std::nullopt;
    ZipEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(zip.data() + at + CENTRAL_HEADER_SIZE),
                      name_len);
    entry.method = u16(zip, at + 10);
    entry.crc = u32(zip, at + 16);
    entry.compressed_size = u32(zip, at + 20);
    entry.size = u32(zip, at + 24);
    entry.local_offset = u32(zip, at + 42);
    if (!entry.name.ends_with('/') && has_extension(entry.name, extension)) return entry;
    // The next header follows the three variable fields: with a 10-byte name and nothing else it
    // is 56 bytes further on.
    at += CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len;
  }
  return std::nullopt;
}

std::optional<Bytes> entry_bytes(ByteView zip, const ZipEntry& entry) {
  const std::size_t at = entry.local_offset;
  if (at + LOCAL_HEADER_SIZE > zip.size() || u32(zip, at) != LOCAL_HEADER_SIG) return std::nullopt;
  // The local header has its own name and extra lengths, which may differ from those in the
  // central directory, so the data's start is computed from these.
  const std::size_t data_at = at + LOCAL_HEADER_SIZE + u16(zip, at + 26) + u16(zip, at + 28);
  if (data_at > zip.size() || zip.size() - data_at < entry.compressed_size) return std::nullopt;
  // Checked before the output is allocated, so a stated size cannot ask for more than the limit.
  if (entry.size > MAX_INSTALLER_BYTES) return std::nullopt;
  const ByteView stored = zip.subspan(data_at, entry.compressed_size);
  Bytes out;
  if (entry.method == METHOD_STORED) {
    if (entry.compressed_size != entry.size) return std::nullopt;
    out.assign(stored.begin(), stored.end());
  } else if (entry.method == METHOD_DEFLATE) {
    out.resize(entry.size);
    z_stream z{};
    // Negative window bits select raw deflate, as ZIP entries carry no zlib header or trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(stored.data());
    z.avail_in = static_cast<uInt>(stored.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // One call is enough because the output buffer has the full stated size. A stream that is cut
    // short, or that unpacks to more or less than that size, fails the test below.
    const int rc = inflate(&z, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && z.total_out == entry.size;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (crc32(0L, out.data(), static_cast<uInt>(out.size())) != entry.crc) return std::nullopt;
  return out;
}

}  // namespace

bool is_debian_package(ByteView data) {
  // "!<arch>\n", then the first member's 60-byte header whose 16-byte name field is
  // "debian-binary" padded with blanks (or ended by "/" in the GNU form).
  constexpr std::string_view MAGIC = "!<arch>\n";
  constexpr std::string_view FIRST = "debian-binary";
  // 8 bytes of magic and a 60-byte member header, so anything under 68 bytes is refused before the
  // fields are read.
  if (data.size() < MAGIC.size() + 60) return false;
  const std::string_view text = as_text(data);
  if (!text.starts_with(MAGIC)) return false;
  const std::string_view name = text.substr(MAGIC.size(), 16);
  if (!name.starts_with(FIRST)) return false;
  const std::string_view rest = name.substr(FIRST.size());
  // At most one "/" is dropped and only blanks may remain, so "debian-binary/  " passes but
  // "debian-binary2  " does not.
  const auto padding = rest.starts_with('/') ? rest.substr(1) : rest;
  return padding.find_first_not_of(' ') == std::string_view::npos;
}

// The file name is fixed: a name inside the archive only serves the search and never becomes part
// of a path.
Result<InstallerFile> extract_installer(ByteView package) {
  if (is_debian_package(package))
    return InstallerFile{"orlune-update.deb", Bytes(package.begin(), package.end())};
  if (!is_zip(package)) return invalid_format();
  const auto entry = first_entry_with_extension(package, "deb");
  if (!entry) return invalid_format();
  auto bytes = entry_bytes(package, *entry);
  if (!bytes || !is_debian_package(*bytes)) return invalid_format();
  return InstallerFile{"orlune-update.deb", std::move(*bytes)};
}

}  // namespace zq::app
