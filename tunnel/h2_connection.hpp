#pragma once
// The carriers' HTTP/2 client: one nghttp2 client session driven over a TLS stream.
//
// Read first: RFC 9113 sections 5.2 (flow control) and 6.7 (PING).
//
// Threading: every call into nghttp2 happens on the connection's strand, and never from inside
// one of nghttp2's own callbacks: the callbacks only record what arrived (into per-stream event
// channels) and the strand's coroutines act on it afterwards. Handles (H2Sender, H2ResponseBody)
// may be used from any executor; they hop to the strand for every session call.
//
// Flow control is real back-pressure: automatic WINDOW_UPDATEs are off, and a response body's
// bytes are handed back to the peer as window only when the body's consumer takes them.
//
// Lifetime: the connection lives until its connection task ends: on a transport, protocol or
// keep-alive failure (logged at INFO as "carrier: h2 connection error: {}"), or cleanly once no
// sender handle and no stream remain (a GOAWAY is sent; nothing is logged).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/bytes.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "tunnel/tls_client.hpp"

namespace zq::tunnel {

// The carriers' HTTP/2 settings. Windows are fixed: no adaptive sizing.
struct H2Settings {
  std::uint32_t stream_window = 1048576;
  std::uint32_t conn_window = 2097152;
  // A PING goes out this long after the previous one was answered, also while idle.
  rt::Duration keepalive_interval = std::chrono::seconds(25);
  // A PING not acknowledged within this time ends the connection.
  rt::Duration keepalive_timeout = std::chrono::seconds(20);
};

// The settings both carriers use, from the windows of their configuration.
H2Settings carrier_http2_builder(std::uint32_t stream_window, std::uint32_t conn_window);

// What a request carries, besides the POST method.
struct H2Request {
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::string content_type = "application/octet-stream";
};

// A request body whose messages come from a channel; each one is sent as one record (two-byte
// big-endian length, then the message). The body ends when every sender has gone.
struct RecordStreamBody {
  rt::Receiver<Bytes> messages;
};

// A whole body at once (possibly empty), or a stream of records.
// Build it as a named value before passing it to send(): g++ 12 destroys a braced aggregate
// temporary twice when it is an argument of a coroutine call inside co_await.
using H2Body = std::variant<Bytes, RecordStreamBody>;

namespace detail {
class H2ConnectionImpl;
struct H2StreamState;
struct H2Event;
}  // namespace detail

// The body of a response. Move-only; dropping it before its end resets the stream (CANCEL) and
// gives the peer back the window of whatever was left unread.
class H2ResponseBody {
 public:
  H2ResponseBody(H2ResponseBody&&) noexcept;
  H2ResponseBody& operator=(H2ResponseBody&&) noexcept;
  ~H2ResponseBody();

  // The next piece of data; std::nullopt at the end of the body (trailers are skipped); an error
  // (kind other, the client's text) when the stream or the connection failed.
  boost::asio::awaitable<Result<std::optional<Bytes>>> next();

  // Reads the rest of the body into one buffer.
  boost::asio::awaitable<Result<Bytes>> read_all();

  // The connection's strand. A task reading the body there returns window to the peer at once,
  // without a hand-off to the strand per piece.
  boost::asio::any_io_executor executor() const;

 private:
  friend class H2Sender;
  H2ResponseBody(std::shared_ptr<detail::H2ConnectionImpl> conn,
                 std::shared_ptr<detail::H2StreamState> stream,
                 rt::Receiver<detail::H2Event> events);
  void release() noexcept;

  std::shared_ptr<detail::H2ConnectionImpl> conn_;
  std::shared_ptr<detail::H2StreamState> stream_;
  std::unique_ptr<rt::Receiver<detail::H2Event>> events_;
  bool finished_ = false;
};

struct H2Response {
  int status = 0;
  H2ResponseBody body;
};

// A cheap, copyable handle for making requests on one connection. The connection closes once
// every copy is gone and its streams have ended.
class H2Sender {
 public:
  // True once the connection has ended or the peer has refused new streams (GOAWAY).
  bool is_closed() const;

  // Sends one POST and waits for the response head. Errors: kind other with the client's text
  // (refused or reset stream, closed connection).
  boost::asio::awaitable<Result<H2Response>> send(H2Request request, H2Body body) const;

 private:
  friend class H2Connection;
  struct Handles;
  std::shared_ptr<detail::H2ConnectionImpl> conn_;
  std::shared_ptr<Handles> handles_;
};

// The connection half: what the connection task drives.
class H2Connection {
 public:
  // Starts HTTP/2 on an established TLS stream: queues the client preface with the settings
  // and the connection window. Nothing is sent before the connection task runs. `clock` times
  // the keep-alive and must outlive the connection.
  static Result<std::pair<H2Sender, H2Connection>> handshake(std::unique_ptr<TlsStream> stream,
                                                             H2Settings settings, rt::Clock& clock);

  // Drives the connection until it ends. Logs a failure at INFO, target zq_tunnel::carrier.
  boost::asio::awaitable<void> run();

 private:
  friend void spawn_http2_connection_task(H2Connection connection);
  std::shared_ptr<detail::H2ConnectionImpl> conn_;
};

// The connection task: runs `connection` as a detached task on its own strand.
void spawn_http2_connection_task(H2Connection connection);

}  // namespace zq::tunnel
