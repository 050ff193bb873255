#pragma once
// Errors of system calls, shown as the system's message and its code: "{} (os error {})".

#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "runtime/error.hpp"

namespace zq::win {

// The error of `errno_value`; a non-empty `context` goes in front as "{context}: ".
Error os_error(int errno_value, std::string_view context = {});
// The same for an error code of the run time (Asio) or the standard library.
Error os_error(const std::error_code& code, std::string_view context = {});
Error os_error(const boost::system::error_code& code, std::string_view context = {});

}  // namespace zq::win
