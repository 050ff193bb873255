#pragma once
// Semantic versions (https://semver.org, 2.0.0): parsing and precedence, as the updater compares
// a release's version with the running one.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::app {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
  std::string build;             // build metadata; never takes part in precedence

  // Precedence: numbers, then a pre-release ranks below its release, then the identifiers one by
  // one (numeric ones by value and below alphanumeric ones, alphanumeric ones in byte order,
  // a shorter list below a longer one with the same start).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Strict: three numbers without leading zeros, optional "-pre" and "+build" with non-empty
// identifiers of [0-9A-Za-z-]; numeric pre-release identifiers without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace zq::app
