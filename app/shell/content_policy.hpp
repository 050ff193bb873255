#pragma once
// The content security policy sent with every page as a response header. The pages need only
// their own origin: scripts, styles, fonts and icons are files of the asset table, images may also
// be data: addresses, inline style attributes are allowed. Scripts may be the asset table's files
// (by origin and by hash); inline scripts never run. No network request leaves the origin, so the
// pages reach the account server only through the native commands.
//
// This shell's bridge is a script message handler of the web view, not a network endpoint, so the
// policy names no IPC origin.

#include <string>
#include <string_view>
#include <vector>

namespace zq::app {

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; media-src 'self'; style-src 'self' 'unsafe-inline'";

// The policy for one page: CONTENT_SECURITY_POLICY with a script-src of 'self' and the given hash
// sources.
std::string page_content_policy(const std::vector<std::string>& script_hashes);

}  // namespace zq::app
