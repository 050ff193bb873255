/*
 * Maps Boost error codes to the library's errors by category first and number second, with TLS
 * failures falling back to the OS mapping when no TLS cause fits.
 */
#include "tunnel/io_error.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace zq::tunnel {

namespace {

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ECONNRESET:
    case ECONNABORTED: return ErrorKind::ConnectionReset;
    case EPIPE: return ErrorKind::BrokenPipe;
    case ENETUNREACH:
    case EHOSTUNREACH: return ErrorKind::NetworkUnreachable;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EINVAL:
    case EAFNOSUPPORT: return ErrorKind::InvalidInput;
    default: return ErrorKind::Other;
  }
}

}  // namespace

Error io_error(const boost::system::error_code& ec) {
  // Only in these two categories is the value an errno, so only here may it pick the kind; on
  // Linux, 104 (ECONNRESET) gives ConnectionReset and "(os error 104)".
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return Error(kind_of_errno(ec.value()),
                 fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  // Asio's eof has its own category, so it gets past the errno test.
  if (ec == boost::asio::error::eof)
    return Error(ErrorKind::ConnectionReset, "connection closed by peer");
  return other_error(ec.message());
}

Error tls_error(const boost::system::error_code& ec, SSL* ssl) {
  // Checked before `ec`, whose text would not give the specific reason; a null `ssl` skips this
  // step.
  const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) {
    return other_error(std::string("invalid peer certificate: ") +
                       X509_verify_cert_error_string(verify));
  }
  if (ec.category() == boost::asio::error::get_ssl_category())
    return other_error("tls: " + ec.message());
  // The transport ended without a TLS close_notify.
  if (ec == boost::asio::ssl::error::stream_truncated)
    return other_error("tls: peer closed the connection");
  return io_error(ec);
}

}  // namespace zq::tunnel
