/*
 * Exercises TlsPipe over real loopback connections. The fixture completes a handshake between two
 * ordinary TlsStream ends, and the tests then move one or both ends into pipes, sometimes after
 * using the raw stream or its socket first. The cases cover bulk transfer, data received before
 * the hand-over, TLS key updates, and the error a reader gets for each way a peer can end.
 * Transfers too large to count on socket buffers run the writer as a spawned task while the test
 * reads.
 */
#include "tunnel/tls_pipe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/random.hpp"
#include "tunnel/outbound.hpp"
#include "tunnel/tests/relay_fixture.hpp"

namespace zq::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using boost::system::error_code;

// The two sides of one connection, kept as plain streams so that a test can act on them before
// handing them to a pipe.
struct Ends {
  std::unique_ptr<TlsStream> client;
  std::unique_ptr<TlsStream> server;
};

class TlsPipeTest : public ::testing::Test {
 protected:
  // The server presents the test chain, and the client checks it for "localhost" with test_tls();
  // the two have to belong together or connect() fails.
  TlsPipeTest() : server_tls_(asio::ssl::context::tls_server) {
    server_tls_.use_certificate_chain(asio::buffer(testing::test_pki().chain_pem));
    server_tls_.use_private_key(asio::buffer(testing::test_pki().key_pem), asio::ssl::context::pem);
  }

  // Both ends of a fresh TLS connection on loopback, handshakes done.
  Ends connect() {
    // Port 0 lets the system choose a free port; the client learns it from local_endpoint().
    tcp::acceptor acceptor(rt_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Spawned, not run to its end, because accept and handshake wait for the client that is
    // started next. The coroutine holds references to the local acceptor and to server_tls_, so
    // its result must be collected before connect() returns.
    auto server = testing::spawn(
        rt_.io(),
        [](tcp::acceptor& a,
           asio::ssl::context& tls) -> asio::awaitable<std::unique_ptr<TlsStream>> {
          auto socket = co_await a.async_accept(asio::use_awaitable);
          auto stream = std::make_unique<TlsStream>(std::move(socket), tls);
          co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
          co_return stream;
        }(acceptor, server_tls_));
    auto client = rt_.run([](tcp::endpoint ep) -> asio::awaitable<std::unique_ptr<TlsStream>> {
      auto socket = co_await outbound_connect_addr(ep);
      auto stream = co_await tls_connect(std::move(*socket), testing::test_tls(),
                                         ServerName{std::string("localhost")},
                                         rt::SystemClock::instance(), 6s);
      EXPECT_TRUE(stream.has_value()) << stream.error().text();
      co_return std::move(*stream);
    }(acceptor.local_endpoint()));
    return Ends{std::move(client), server.get()};
  }

  // Reads exactly `n` bytes through `pipe`, or fewer when it fails.
  Bytes read_exactly(TlsPipe& pipe, std::size_t n) {
    return rt_.run([](TlsPipe& p, std::size_t n) -> asio::awaitable<Bytes> {
      Bytes all;
      Bytes buf(64 * 1024);
      while (all.size() < n) {
        auto [ec, got] = co_await p.read_some(buf);
        // An error ends the loop with what has arrived so far, so the caller's comparison fails on
        // a short result.
        if (ec) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
      }
      co_return all;
    }(pipe, n));
  }

  error_code write(TlsPipe& pipe, ByteView data) {
    return rt_.run([](TlsPipe& p, ByteView d) -> asio::awaitable<error_code> {
      co_return co_await p.write(d);
    }(pipe, data));
  }

  // Reads until the pipe reports an error and returns it; data that arrives before that is
  // dropped.
  error_code read_error(TlsPipe& pipe) {
    return rt_.run([](TlsPipe& p) -> asio::awaitable<error_code> {
      Bytes buf(1024);
      for (;;) {
        auto [ec, n] = co_await p.read_some(buf);
        if (ec) co_return ec;
      }
    }(pipe));
  }

  testing::RunTime rt_;
  asio::ssl::context server_tls_;
};

TEST_F(TlsPipeTest, MovesBulkDataBothWaysIntact) {
  auto ends = connect();
  TlsPipe client(std::move(ends.client));
  TlsPipe server(std::move(ends.server));
  // 3145745 bytes, deliberately no multiple of the chunk size: the loop below makes 15 writes of
  // 204800 bytes and a last one of 73745.
  Bytes up(3 * 1024 * 1024 + 17);
  ASSERT_TRUE(rt::fill_random(up));
  // Writes of many records each, while the other end reads in smaller pieces.
  auto sent = testing::spawn(rt_.io(), [](TlsPipe& p, const Bytes& data) -> asio::awaitable<bool> {
    for (std::size_t at = 0; at < data.size(); at += 200 * 1024) {
      // A TLS record carries at most 16384 bytes of plaintext, so a full chunk needs at least 13
      // records.
      const std::size_t n = std::min<std::size_t>(200 * 1024, data.size() - at);
      if (co_await p.write(ByteView(data).subspan(at, n))) co_return false;
    }
    co_return true;
  }(client, up));
  EXPECT_EQ(read_exactly(server, up.size()), up);
  // Collected only after the read: waiting for the writer first could block forever once the
  // socket buffers are full and nobody reads.
  EXPECT_TRUE(sent.get());

  const Bytes down(100000, 0x5c);
  auto back =
      testing::spawn(rt_.io(), [](TlsPipe& p, const Bytes& data) -> asio::awaitable<error_code> {
        co_return co_await p.write(data);
      }(server, down));
  EXPECT_EQ(read_exactly(client, down.size()), down);
  EXPECT_FALSE(back.get());
}

TEST_F(TlsPipeTest, KeepsWhatTheStreamHadAlreadyReceived) {
  auto ends = connect();
  // Three records arrive; the stream's own read takes part of the first and leaves the rest in
  // its buffers.
  Bytes data(15000);
  // The pattern repeats only every 256 bytes, as 7 is odd, and 5000 is no multiple of 256. Shifted
  // or swapped pieces therefore show up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  rt_.run([](TlsStream& s, const Bytes& d) -> asio::awaitable<void> {
    for (std::size_t at = 0; at < d.size(); at += 5000) {
      co_await asio::async_write(s, asio::buffer(d.data() + at, 5000), asio::use_awaitable);
    }
  }(*ends.server, data));
  // Every record (5 bytes of header and 17 of tag and type each) in the client's socket.
  ASSERT_TRUE(testing::eventually(
      [&] { return ends.client->next_layer().available() >= data.size() + 3 * 22; }));
  // Takes 100 of the first record's 5000 bytes. The other 4900 are already decrypted inside the
  // SSL object, and the pipe has to deliver them before anything it reads from the socket.
  Bytes first(100);
  rt_.run([](TlsStream& s, Bytes& buf) -> asio::awaitable<void> {
    co_await asio::async_read(s, asio::buffer(buf), asio::use_awaitable);
  }(*ends.client, first));
  TlsPipe client(std::move(ends.client));
  Bytes all = first;
  // The remaining 14900 bytes; a pipe that forgot the stream's buffered data would come up short
  // or out of order here.
  const Bytes rest = read_exactly(client, data.size() - first.size());
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, data);
}

// Post-handshake messages pass through the pipe's buffers both ways: the client's answering key
// update goes out ahead of its next data.
TEST_F(TlsPipeTest, KeysUpdateBothWays) {
  auto ends = connect();
  TlsPipe client(std::move(ends.client));
  TlsPipe server(std::move(ends.server));
  // This call only schedules the update; the message travels with the server's next write. The
  // requested flag asks the client to change its sending keys as well.
  ASSERT_EQ(SSL_key_update(server.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
  const Bytes ping{'p', 'i', 'n', 'g'};
  ASSERT_FALSE(write(server, ping));
  EXPECT_EQ(read_exactly(client, ping.size()), ping);
  // This write goes out after the client has read the request, so it carries the client's own
  // update first, and the server must switch its reading keys to decode it.
  const Bytes pong{'p', 'o', 'n', 'g'};
  ASSERT_FALSE(write(client, pong));
  EXPECT_EQ(read_exactly(server, pong.size()), pong);
  ASSERT_FALSE(write(server, ping));
  EXPECT_EQ(read_exactly(client, ping.size()), ping);
  // The answering update must have left with the pong and not linger in the pipe.
  EXPECT_FALSE(client.has_pending_output());
}

TEST_F(TlsPipeTest, ReportsHowThePeerEnded) {
  enum class Ending { CloseNotify, SocketClosed, Garbage };
  for (const Ending ending : {Ending::CloseNotify, Ending::SocketClosed, Ending::Garbage}) {
    SCOPED_TRACE(static_cast<int>(ending));
    auto ends = connect();
    TlsPipe client(std::move(ends.client));
    if (ending == Ending::Garbage) {
      // Bytes that are no TLS record, straight onto the server's socket.
      rt_.run([](tcp::socket& s) -> asio::awaitable<void> {
        // 0x42 is no TLS record type, so the client fails on the first header byte. The socket is
        // written directly because the stream would have wrapped the bytes in a valid record.
        const Bytes junk(64, 0x42);
        co_await asio::async_write(s, asio::buffer(junk), asio::use_awaitable);
      }(ends.server->next_layer()));
      const error_code ec = read_error(client);
      EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
      continue;
    }
    TlsPipe server(std::move(ends.server));
    if (ending == Ending::CloseNotify) {
      // SSL_shutdown only produces the close_notify alert; the empty write after it is what sends
      // the alert to the peer.
      SSL_shutdown(server.native_handle());
      ASSERT_FALSE(write(server, {}));
      EXPECT_EQ(read_error(client), asio::error::eof);
    } else {
      // The socket closes without a close_notify, which the reader must be able to tell from an
      // orderly end, since data may have been cut off.
      server.close();
      EXPECT_EQ(read_error(client), asio::ssl::error::stream_truncated);
    }
  }
}

}  // namespace
}  // namespace zq::tunnel
