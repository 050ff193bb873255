#pragma once
// Bulk reads and writes on an established TLS stream.
//
// Asio's TLS stream moves ciphertext through a 17 KiB buffer pair: every TLS record read or
// written costs its own socket call and its own pass through the reactor, and each byte is copied
// twice on the way. A pipe takes the stream's TLS session over once the handshake is done and
// gives it a buffer of its own: one socket read brings in as many records as have arrived, and
// one socket write sends every record one write() call made.
//
// Use from one strand: at most one read_some and one write in progress at a time. The stream's
// own read and write operations must not be used any more; closing its socket is fine.

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/bytes.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::tunnel {

class TlsPipe {
 public:
  // `stream` must have finished its handshake. Bytes the stream had already received and not
  // yet decrypted are kept: Asio hands the session all it reads (its input buffer is no larger
  // than the BIO it writes into, and it reads only when the session has drained that BIO), so
  // they all wait in the session or its BIO.
  explicit TlsPipe(std::unique_ptr<TlsStream> stream);
  ~TlsPipe();
  TlsPipe(const TlsPipe&) = delete;
  TlsPipe& operator=(const TlsPipe&) = delete;

  // Decrypts at least one byte into `buf` (as many as have arrived and fit), waiting for the
  // socket when nothing has. Errors as Asio's TLS stream reports them: eof after the peer's
  // close_notify, stream_truncated when the connection ends without one, the TLS layer's codes.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
      MutableByteView buf);

  // Encrypts all of `data` and writes the records, with whatever the session still had to send,
  // in one socket write. An empty `data` only sends what is pending.
  boost::asio::awaitable<boost::system::error_code> write(ByteView data);

  // True when the session has records to send that no write has taken yet (a reply the peer's
  // post-handshake messages asked for).
  bool has_pending_output() const;

  SSL* native_handle() const;
  boost::asio::any_io_executor get_executor() const;
  // Closes the socket; a read or write in progress ends with an error.
  void close();

  struct Buffers;  // what the session's BIO reads from and writes to

 private:
  std::unique_ptr<Buffers> buffers_;
  std::unique_ptr<TlsStream> stream_;  // last: destroyed first, while the BIO's buffers exist
};

}  // namespace zq::tunnel
