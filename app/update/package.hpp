#pragma once
// Recognising a downloaded (and already verified) update package: a Debian package (an ar archive
// whose first member is "debian-binary"), or a ZIP archive whose first entry with the extension
// "deb" is one. Everything else is refused.

#include <string>
#include <string_view>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::app {

inline constexpr std::string_view INVALID_BINARY_FORMAT = "invalid updater binary format";
// The largest installer taken out of a ZIP archive.
inline constexpr std::size_t MAX_INSTALLER_BYTES = std::size_t{1} << 30;

struct InstallerFile {
  std::string file_name;  // the name it is written under, always "*.deb"
  Bytes bytes;
};

bool is_debian_package(ByteView data);

// The installer in `package`, or INVALID_BINARY_FORMAT.
Result<InstallerFile> extract_installer(ByteView package);

}  // namespace zq::app
