/*
 * Serves the compiled-in front-end files: a path is found by binary search in the generated table,
 * and its Brotli data is unpacked into a new buffer owned by the caller.
 */
#include "app/shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zq::app {

std::optional<Bytes> brotli_decompress(std::string_view stored, std::size_t size) {
  Bytes out(size);
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  std::size_t decoded = size;
  // One byte more than expected would not fit, so a longer stream fails instead of being cut.
  const auto rc = BrotliDecoderDecompress(
      stored.size(), reinterpret_cast<const std::uint8_t*>(stored.data()), &decoded, out.data());
  // A shorter stream decodes successfully, so only the count reveals it.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return std::nullopt;
  return out;
}

std::optional<Bytes> asset_get(std::string_view path) {
  const auto entries = asset_entries();
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // The search gives the first entry not below the path: asking for "/b" among "/a" and "/c" lands
  // on "/c", hence the equality test.
  if (it == entries.end() || it->path != path) return std::nullopt;
  return brotli_decompress(it->stored, it->size);
}

std::vector<std::string> script_hashes_for_page(std::string_view) {
  const auto hashes = asset_script_hashes();
  return {hashes.begin(), hashes.end()};
}

std::string_view asset_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> TYPES = {{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
  }};
  // The comparison is case-sensitive. No extension here is a suffix of another, since each starts
  // with its dot, so the table's order does not affect the result.
  for (const auto& [extension, type] : TYPES) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace zq::app
