#pragma once
// System and TLS error codes as this library's error values.

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>

#include "runtime/error.hpp"

namespace zq::tunnel {

// An OS error in the platform's form, "{message} (os error {code})", with its kind
// (timed out, connection reset, broken pipe, ...). Other categories keep their own message.
Error io_error(const boost::system::error_code& ec);

// A failed TLS operation: a failed certificate check names its reason
// ("invalid peer certificate: ..."); anything else is the TLS layer's text.
Error tls_error(const boost::system::error_code& ec, SSL* ssl);

}  // namespace zq::tunnel
