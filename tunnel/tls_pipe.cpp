#include "tunnel/tls_pipe.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zq::tunnel {
namespace asio = boost::asio;

namespace {

// Ciphertext taken from the socket per read: many records at once.
constexpr std::size_t READ_SPACE = 256 * 1024;

}  // namespace

struct TlsPipe::Buffers {
  Bytes in = Bytes(READ_SPACE);  // received ciphertext lives in [in_head, in_end)
  std::size_t in_head = 0;
  std::size_t in_end = 0;
  Bytes out;      // records the session wrote that no socket write has taken yet
  Bytes sending;  // records a socket write is sending
};

namespace {

TlsPipe::Buffers& buffers_of(BIO* bio) {
  return *static_cast<TlsPipe::Buffers*>(BIO_get_data(bio));
}

int bio_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto& b = buffers_of(bio);
  b.out.insert(b.out.end(), data, data + len);
  return len;
}

int bio_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto& b = buffers_of(bio);
  const std::size_t n = std::min(static_cast<std::size_t>(len), b.in_end - b.in_head);
  if (n == 0) {
    BIO_set_retry_read(bio);  // no more for now: the session asks again after the next socket read
    return -1;
  }
  std::memcpy(data, b.in.data() + b.in_head, n);
  b.in_head += n;
  return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(buffers_of(bio).in_end - buffers_of(bio).in_head);
    case BIO_CTRL_WPENDING: return static_cast<long>(buffers_of(bio).out.size());
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Created once and never changed; OpenSSL only reads it.
const BIO_METHOD* pipe_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zq tls pipe");
    BIO_meth_set_write(m, &bio_write);
    BIO_meth_set_read(m, &bio_read);
    BIO_meth_set_ctrl(m, &bio_ctrl);
    BIO_meth_set_create(m, &bio_create);
    return m;
  }();
  return method;
}

// The error code Asio's TLS stream would give for a failed SSL call returning `result`.
boost::system::error_code ssl_failure(SSL* ssl, int result) {
  const int kind = SSL_get_error(ssl, result);
  const unsigned long code = ERR_get_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
  return asio::ssl::error::unspecified_system_error;
}

}  // namespace

TlsPipe::TlsPipe(std::unique_ptr<TlsStream> stream)
    : buffers_(std::make_unique<Buffers>()), stream_(std::move(stream)) {
  SSL* ssl = stream_->native_handle();
  // Whatever the stream had received beyond the handshake waits in its old BIO: keep it.
  BIO* old = SSL_get_rbio(ssl);
  auto& b = *buffers_;
  while (old != nullptr && BIO_ctrl_pending(old) > 0) {
    if (b.in_end == b.in.size()) b.in.resize(b.in.size() * 2);
    const int n = BIO_read(old, b.in.data() + b.in_end, static_cast<int>(b.in.size() - b.in_end));
    if (n <= 0) break;
    b.in_end += static_cast<std::size_t>(n);
  }
  BIO* bio = BIO_new(pipe_method());
  BIO_set_data(bio, buffers_.get());
  SSL_set_bio(ssl, bio, bio);  // frees the old BIO; the session owns the new one
  SSL_set_read_ahead(ssl, 1);  // take whole runs of records from the buffer at once
}

TlsPipe::~TlsPipe() = default;

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> TlsPipe::read_some(
    MutableByteView buf) {
  SSL* ssl = stream_->native_handle();
  auto& b = *buffers_;
  for (;;) {
    ERR_clear_error();
    std::size_t total = 0;
    while (total < buf.size()) {
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl, buf.data() + total, buf.size() - total, &n);
      if (r == 1) {
        total += n;
        continue;
      }
      if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) break;
      if (total == 0) co_return std::make_tuple(ssl_failure(ssl, r), std::size_t{0});
      break;  // the failure shows again on the next call
    }
    if (total > 0 || buf.empty()) co_return std::make_tuple(boost::system::error_code(), total);
    if (b.in_head == b.in_end) b.in_head = b.in_end = 0;
    if (b.in_end == b.in.size()) {  // the session wants more than the space left holds
      b.in.erase(b.in.begin(), b.in.begin() + static_cast<std::ptrdiff_t>(b.in_head));
      b.in_end -= b.in_head;
      b.in_head = 0;
      if (b.in_end == b.in.size()) b.in.resize(b.in.size() * 2);
    }
    auto [ec, n] = co_await stream_->next_layer().async_read_some(
        asio::buffer(b.in.data() + b.in_end, b.in.size() - b.in_end),
        asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof)
      ec = asio::ssl::error::stream_truncated;  // no close_notify came first
    if (ec) co_return std::make_tuple(ec, std::size_t{0});
    b.in_end += n;
  }
}

asio::awaitable<boost::system::error_code> TlsPipe::write(ByteView data) {
  SSL* ssl = stream_->native_handle();
  auto& b = *buffers_;
  ERR_clear_error();
  for (std::size_t done = 0; done < data.size();) {
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl, data.data() + done, data.size() - done, &n);
    if (r != 1) co_return ssl_failure(ssl, r);
    done += n;
  }
  b.sending.clear();
  std::swap(b.sending, b.out);  // records the reader makes meanwhile go with the next write
  if (b.sending.empty()) co_return boost::system::error_code();
  auto [ec, n] = co_await asio::async_write(stream_->next_layer(), asio::buffer(b.sending),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

bool TlsPipe::has_pending_output() const { return !buffers_->out.empty(); }

SSL* TlsPipe::native_handle() const { return stream_->native_handle(); }

asio::any_io_executor TlsPipe::get_executor() const { return stream_->get_executor(); }

void TlsPipe::close() {
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
}

}  // namespace zq::tunnel
