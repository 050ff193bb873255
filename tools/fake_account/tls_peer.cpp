/*
 * Runs one coroutine on an io_context thread that accepts a connection, tries the TLS handshake,
 * answers a request head and closes, over and over. The constructor sets up TLS and the listening
 * socket before the thread starts, so a failure there throws to the caller and port_ is final once
 * it returns. The destructor closes the sockets from the io thread, which makes the pending step
 * fail and the coroutine end. tls_policy_cases lists, as plain data, offers such a server can be
 * set up with.
 */
#include "tools/fake_account/tls_peer.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zq::fake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TlsPeer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::socket* current = nullptr;  // the connection being served; only touched on the io thread
};

TlsPeer::TlsPeer(TlsPeerOptions options) : impl_(std::make_unique<Impl>()) {
  SSL_CTX* ctx = impl_->tls.native_handle();
  if (!options.tls12_suites.empty()) {
    // Security level 0: OpenSSL's own defaults would refuse to serve the old suites at all.
    const std::string suites = options.tls12_suites + ":@SECLEVEL=0";
    // Minimum and maximum both at 1.2 rule out 1.3, whose suites SSL_CTX_set_cipher_list does not
    // govern.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, suites.c_str()) != 1) {
      throw std::runtime_error("tls peer: suites");
    }
    // Lets OpenSSL choose the Diffie-Hellman parameters, without which the DHE suites could not be
    // negotiated.
    SSL_CTX_set_dh_auto(ctx, 1);
  }
  impl_->tls.use_certificate_chain(asio::buffer(options.certificates.chain_pem));
  impl_->tls.use_private_key(asio::buffer(options.certificates.key_pem), asio::ssl::context::pem);
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(impl_->io, serve(), asio::detached);
  thread_ = std::thread([this] { impl_->io.run(); });
}

TlsPeer::~TlsPeer() {
  // Ends the accept and any connection; the run returns once nothing is left. Queuing that can
  // only fail for want of memory: then the loop stops where it is, and the io_context's end
  // destroys what was left waiting.
  try {
    asio::post(impl_->io, [this] {
      impl_->acceptor.close();
      if (impl_->current) impl_->current->close();
    });
  } catch (...) {
    impl_->io.stop();
  }
  // The thread uses impl_, so it must be over before the members are destroyed.
  thread_.join();
}

asio::awaitable<void> TlsPeer::serve() {
  // Errors come back as values, so a refused handshake ends that connection and not the loop.
  constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [accept_ec, socket] = co_await impl_->acceptor.async_accept(as_tuple);
    if (accept_ec) co_return;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), impl_->tls);
    impl_->current = &stream.next_layer();
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple);
    if (!handshake_ec) {
      ++handshakes_;
      asio::streambuf head;
      auto [read_ec, n] = co_await asio::async_read_until(stream, head, "\r\n\r\n", as_tuple);
      if (!read_ec) {
        static constexpr std::string_view ANSWER =
            "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(ANSWER), as_tuple);
      }
    }
    // Cleared before stream leaves scope, or the handler posted by the destructor could close a
    // destroyed socket.
    impl_->current = nullptr;
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  }
}

// Allowed are TLS 1.3 and the TLS 1.2 suites that pair ECDHE with an AEAD cipher, given a
// certificate with a matching alternative name. An empty {} keeps the P-256 key that the ECDSA
// suite needs; the RSA suites need rsa set.
std::vector<TlsPolicyCase> tls_policy_cases() {
  CertificateRequest rsa;
  rsa.rsa = true;
  CertificateRequest common_name_only;
  common_name_only.dns_names = "";
  common_name_only.ip_addresses = "";
  common_name_only.common_name = "localhost";
  return {
      {"TLS 1.3 with a named certificate", {}, "", true},
      {"TLS 1.2 ECDHE with AES-GCM", rsa, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 ECDHE with ChaCha20-Poly1305", {}, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"TLS 1.2 static RSA with CBC", rsa, "AES128-SHA", false},
      {"TLS 1.2 finite-field DHE with CBC", rsa, "DHE-RSA-AES128-SHA", false},
      {"TLS 1.2 finite-field DHE with AES-GCM", rsa, "DHE-RSA-AES128-GCM-SHA256", false},
      {"TLS 1.2 ECDHE with CBC", rsa, "ECDHE-RSA-AES128-SHA", false},
      {"a certificate that names the host only in its common name", common_name_only, "", false},
  };
}

}  // namespace zq::fake
