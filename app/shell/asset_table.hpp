#pragma once
// The front-end's files, compiled into the program at build time from the ui build output: one
// entry per file, keyed by its path with a leading "/" ("/index.html", "/icons/ic_power.svg"),
// stored Brotli-compressed and decompressed on every lookup. Beside them, the SHA-256 hashes of
// the script files for the content security policy.
//
// Read-only static data: safe from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.hpp"

namespace zq::app {

struct AssetEntry {
  std::string_view path;
  std::string_view stored;  // Brotli
  std::size_t size = 0;     // uncompressed
};

// Sorted by path (byte order); generated.
std::span<const AssetEntry> asset_entries();
// "'sha256-<base64>'" for each script file, in text order; generated.
std::span<const std::string_view> asset_script_hashes();

// The file's bytes, or nothing when no entry has exactly that key.
std::optional<Bytes> asset_get(std::string_view path);

// The script hashes followed by the page's own inline-script hashes (the pages have none).
std::vector<std::string> script_hashes_for_page(std::string_view path);

// The media type of a path by its extension.
std::string_view asset_content_type(std::string_view path);

// Brotli decompression into exactly `size` bytes; nothing when the data does not decode to that.
std::optional<Bytes> brotli_decompress(std::string_view stored, std::size_t size);

}  // namespace zq::app
