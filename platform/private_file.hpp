#pragma once
// Files of the application's data folder that hold private data: the folder is made with mode
// 0700 when missing, and a file is replaced as a whole (written beside it with mode 0600, flushed,
// then renamed over it), so a reader never sees half a file.

#include <filesystem>
#include <optional>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::platform {

Status write_private_file(const std::filesystem::path& file, ByteView content);

// Whether the file's mode lets anyone but its owner read or write it: a private file found so is
// to be written again. False when it cannot be looked at.
bool open_to_others(const std::filesystem::path& file);

// The whole file, or none when it is missing or cannot be read.
std::optional<Bytes> read_whole_file(const std::filesystem::path& file);

}  // namespace zq::platform
