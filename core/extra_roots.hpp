#pragma once
// Extra trust anchors for the carriers: a PEM file that the service's operator names (the
// service setting ORLUNE_EXTRA_ROOTS), for relays whose certificates come from a private
// authority, such as a test relay. The built-in web roots stay; certificate checks stay on.
//
// The service runs privileged and the file widens whom the tunnel trusts, so it is read only when
// nobody but root or the service itself can have written it: a regular file, owned by root or by
// the service's uid, not writable by group or others. Anything else is refused with a clear error
// and the engine does not start (no silent fallback to the built-in roots alone).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/engine.hpp"
#include "runtime/error.hpp"

namespace zq::core {

// Larger files are refused: a bundle of a few authorities is a few kilobytes.
inline constexpr std::size_t kExtraRootsMaxBytes = 1024 * 1024;

// The file's text after the checks above; kind invalid input with "extra roots: {path}: {why}".
Result<std::string> read_extra_roots(const std::filesystem::path& path, uid_t service_uid);

// An engine environment whose carriers trust the built-in roots and the certificates of `path`
// (read and checked now, once per engine start); a file without a certificate is refused too.
// Logs how many anchors were added.
Result<EngineEnvironment> engine_environment_with_extra_roots(const std::filesystem::path& path,
                                                              uid_t service_uid);

}  // namespace zq::core
