#pragma once
// System call results as error values. The service reports failed network calls as a context
// word, ": " and the system's message followed by its number, "{} (os error {})".

#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "runtime/error.hpp"

namespace zq::platform {

// The system's text for an errno value in the standard form: "No such device (os error 19)".
std::string os_error_text(int code);
// The same for a failed socket operation; codes outside the system's categories give their own
// message alone.
std::string os_error_text(const boost::system::error_code& code);

// The error of `errno_value` with the text of os_error_text; a non-empty `context` goes in front
// as "{context}: ". The kind follows the code where one fits (EINVAL is InvalidInput, ETIMEDOUT
// TimedOut, ...), otherwise Other.
Error os_error(int errno_value, std::string_view context = {});
// The same for an error code of the run time (Asio) or the standard library.
Error os_error(const std::error_code& code, std::string_view context = {});
Error os_error(const boost::system::error_code& code, std::string_view context = {});

// Maps the status of one call that changes addresses, links or routes: 0 and EEXIST ("already
// exists") are success; any other code becomes an Error of kind Other with the text
// "{context}: {os_error_text}". Negative codes (netlink reports -errno) count by their value.
Status win32_check(int code, std::string_view context);

}  // namespace zq::platform
