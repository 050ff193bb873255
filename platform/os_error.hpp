#pragma once
// System call results as error values. The service reports failed network calls as a context
// word, ": " and the system's message followed by its number, "{} (os error {})".

#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace zq::platform {

// The system's text for an errno value in the standard form: "No such device (os error 19)".
std::string os_error_text(int code);

// An Error of kind Other with the text of os_error_text.
Error os_error(int code);

// Maps the status of one call that changes addresses, links or routes: 0 and EEXIST ("already
// exists") are success; any other code becomes an Error of kind Other with the text
// "{context}: {os_error_text}". Negative codes (netlink reports -errno) count by their value.
Status win32_check(int code, std::string_view context);

}  // namespace zq::platform
