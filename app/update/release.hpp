#pragma once
// The release document that the update endpoint publishes:
//
//   {"version": "1.2.3", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64-deb": {"url": "...", "signature": "<base64 of the .minisig>"}}}
//
// or with "url" and "signature" at the top level in place of "platforms". Only "version" and the
// package address and signature are required.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/update/semver.hpp"
#include "runtime/error.hpp"

namespace zq::app {

inline constexpr std::string_view RELEASE_NOT_FOUND =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view URL_NOT_SET =
    "the `url` field was not set on the updater response";
inline constexpr std::string_view SIGNATURE_NOT_SET =
    "the `signature` field was not set on the updater response";

struct PackageRef {
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct ReleaseDocument {
  std::string version_text;
  SemVer version;
  std::optional<std::string> notes;
  // The "platforms" object, or the top-level package when there is none.
  std::optional<nlohmann::json> platforms;
  std::optional<PackageRef> package;
};

// Fails with RELEASE_NOT_FOUND for a body that is not such a document (not JSON, no semantic
// "version"), "invalid value for `pub_date`: {}" for a date that RFC 3339 does not allow, and
// URL_NOT_SET / SIGNATURE_NOT_SET for a top-level package without them.
Result<ReleaseDocument> parse_release_document(std::string_view body);

// The package for the first key that "platforms" holds, or the top-level package.
Result<PackageRef> select_package(const ReleaseDocument& document,
                                  const std::vector<std::string>& keys);

// The keys looked for: "{os}-{arch}-{installer}" (when the installer kind is known), then
// "{os}-{arch}".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::optional<std::string_view> installer);

// RFC 3339 date-time ("1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00").
bool is_rfc3339_date_time(std::string_view text);

}  // namespace zq::app
