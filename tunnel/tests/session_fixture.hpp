/*
 * Builds client sessions over a carrier and measures what passes through them. open_session
 * connects a carrier and hands the connection to handshake_and_start, which exchanges one message
 * each way with the relay and starts a session on the same connection. echo_transfer then opens a
 * stream to a TCP target such as EchoServer, and writes and reads at the same time while hashing
 * both directions. A test compares the counts and digests in the returned Transfer. The clock
 * passed in is held by reference, so it must outlive the work started with it.
 */
#pragma once
// Sessions over real carriers to the test relay: the client's handshake over a fresh carrier
// connection, a TCP echo target on loopback, and bulk transfers through a tunnelled stream.

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proto/addr.hpp"
#include "proto/handshake.hpp"
#include "proto/noise_crypto.hpp"
#include "runtime/random.hpp"
#include "tunnel/carrier.hpp"
#include "tunnel/mux_stream.hpp"
#include "tunnel/session.hpp"
#include "tunnel/tests/relay_fixture.hpp"

namespace zq::tunnel::testing {

namespace asio = boost::asio;

// Runs the client's side of the handshake over `conn` and starts a client session on it.
inline asio::awaitable<Result<SessionHandle>> handshake_and_start(CarrierConn conn,
                                                                  rt::Clock& clock) {
  // The server's public keys are derived from the fixture's own key file, so they match the relay
  // that relay_options() sets up.
  const auto& keys = *relay_keys().keys;
  proto::ServerKeys server{proto::noise::x25519_public(keys.x25519), keys.kem.encaps_key()};
  auto client_key = proto::noise::x25519_generate();
  auto hs = proto::initiate_handshake(*client_key, server);
  if (!hs) co_return other_error(hs.error().text());
  auto first = proto::write_first_message(*hs, std::chrono::system_clock::now());
  if (!first) co_return other_error(first.error().text());
  if (!co_await conn.outgoing.send(std::move(*first)))
    co_return Error(ErrorKind::BrokenPipe, "carrier closed");
  auto reply = co_await conn.incoming.receive();
  if (!reply) co_return Error(ErrorKind::BrokenPipe, "carrier closed during the handshake");
  // The reply has to be read even though its payload is not used: reading it verifies the relay
  // and advances the handshake state that into_transport() consumes below.
  if (auto payload = hs->state.read_message(*reply); !payload)
    co_return other_error(payload.error().text());
  auto transport = std::move(hs->state).into_transport();
  if (!transport) co_return other_error(transport.error().text());
  co_return start_session(co_await asio::this_coro::executor, clock, std::move(*transport),
                          std::move(conn));
}

inline asio::awaitable<Result<SessionHandle>> open_session(std::shared_ptr<const Carrier> carrier,
                                                           std::string url, rt::Clock& clock) {
  auto conn = co_await carrier->connect(std::move(url), std::nullopt);
  if (!conn) co_return std::move(conn).error();
  co_return co_await handshake_and_start(std::move(*conn), clock);
}

// A TCP server on loopback that sends back everything it receives, and ends its side after the
// client ends its own.
class EchoServer {
 public:
  // Port 0 lets the system choose a free port, so tests don't collide; endpoint() returns the one
  // chosen.
  explicit EchoServer(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  ~EchoServer() {
    boost::system::error_code ignored;
    // Closing makes the pending accept complete with an error, on which accept_loop returns.
    acceptor_.close(ignored);
  }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine that owns its socket, so a slow client doesn't hold
      // up the next accept.
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      (void)w;
      // After a failed write there is nothing left to end in order; returning destroys the socket,
      // which closes it.
      if (wec) co_return;
    }
    boost::system::error_code ignored;
    // Ends only the sending side. What was read has been written back by now, so the client gets
    // the whole echo before the end of data.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  asio::ip::tcp::acceptor acceptor_;
};

// Owns one OpenSSL digest context, and is not copyable because two copies would free it twice.
// Call finish() once, after the last update().
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  Bytes finish() {
    Bytes out(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// If the stream can't be opened, this comes back with zero counts, empty digests and clean_end
// false. If a write fails midway, sent stays below the requested total.
struct Transfer {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  Bytes sent_digest;
  Bytes received_digest;
  bool clean_end = false;  // the echo's end of data arrived after everything
};

// Sends `total` pseudo-random bytes through a new stream to the echo target while reading the
// echo back, hashing both directions.
inline asio::awaitable<Transfer> echo_transfer(std::shared_ptr<Session> session,
                                               asio::ip::tcp::endpoint target, std::uint64_t total,
                                               std::uint64_t seed) {
  Transfer result;
  auto opened =
      co_await open_stream(session, proto::target_from_socket_addr(target, proto::TargetKind::Tcp));
  if (!opened) co_return result;
  // Writer and reader each hold a reference, so both halves of the stream live until the later of
  // the two is done.
  auto stream = std::make_shared<MuxStream>(std::move(*opened));
  auto writer = [](std::shared_ptr<MuxStream> s, std::uint64_t total, std::uint64_t seed,
                   Transfer* out) -> asio::awaitable<void> {
    rt::FastRng rng(seed);
    Sha256 hash;
    Bytes chunk(48 * 1024);
    while (out->sent < total) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - out->sent));
      // Fills the chunk eight bytes at a time and cuts the last copy short. For a total of 50001
      // the second piece has 849 bytes: 106 full copies and one of a single byte.
      for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng.next();
        std::memcpy(chunk.data() + i, &v, std::min<std::size_t>(8, n - i));
      }
      ByteView piece(chunk.data(), n);
      hash.update(piece);
      if (!co_await stream_write_all(s->send, piece)) break;
      out->sent += n;
    }
    out->sent_digest = hash.finish();
    // Fin ends only the client's direction. The reader carries on until the echo has ended too.
    proto::Frame fin{proto::FrameKind::Fin, s->send.id(), {}};
    co_await queue_data_frame(s->send, std::move(fin));
  };
  auto reader = [](std::shared_ptr<MuxStream> s, Transfer* out) -> asio::awaitable<void> {
    Sha256 hash;
    for (;;) {
      StreamRead read = co_await stream_recv(s->recv);
      if (read.kind != StreamRead::Kind::Chunk) {
        // Only End counts as clean; a stream that was closed or reset leaves this false.
        out->clean_end = read.kind == StreamRead::Kind::End;
        break;
      }
      hash.update(read.data);
      out->received += read.data.size();
      // Credit goes back for the bytes just consumed. Without it the peer would use up the
      // stream's window, and a transfer larger than that would stall.
      if (!co_await return_credit(s->recv, read.data.size())) break;
    }
    out->received_digest = hash.finish();
  };
  using namespace asio::experimental::awaitable_operators;
  // Both must run together: writing everything before reading would stall once the windows fill.
  // They share result without a lock because they write different fields, and it stays alive since
  // this coroutine waits for both.
  co_await (writer(stream, total, seed, &result) && reader(stream, &result));
  co_return result;
}

}  // namespace zq::tunnel::testing
