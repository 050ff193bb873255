#pragma once
// The test relay's HTTP/2 server connection: one nghttp2 server session over a TLS stream.
//
// Everything runs on the connection's strand: the socket loops, nghttp2, and the request handlers,
// which are spawned on the strand once a request's head is in (never from inside an nghttp2
// callback). Request bodies are handed back to the client as window only when a handler reads
// them, so a relay that stops reading really stops the client.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/bytes.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tls_pipe.hpp"

struct nghttp2_session;

namespace zq::relay {

using tunnel::TlsStream;

// One request as the server sees it. Fields are touched on the connection's strand only.
struct ServerStream {
  std::int32_t id = 0;
  std::string method;
  std::string path;  // with the query
  std::string content_type;
  // Request body pieces; std::nullopt marks its end.
  rt::Sender<std::optional<Bytes>> body_tx;
  rt::Receiver<std::optional<Bytes>> body_rx;
  bool body_ended = false;
  std::size_t unconsumed = 0;
  // Response body waiting to be framed.
  bool responded = false;
  std::deque<Bytes> out;
  std::size_t out_offset = 0;
  std::size_t out_bytes = 0;
  bool out_end = false;
  bool deferred = false;
  rt::Notify out_room;
  rt::CancellationToken closed;
};

struct H2ServerOptions {
  bool drop_ping_acks = false;  // never acknowledge the client's PINGs
};

class H2ServerConnection : public std::enable_shared_from_this<H2ServerConnection> {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<H2ServerConnection>,
                                                             std::shared_ptr<ServerStream>)>;

  H2ServerConnection(std::unique_ptr<TlsStream> stream, H2ServerOptions options, Handler handler);
  ~H2ServerConnection();

  // Runs the connection until it ends (on its strand).
  boost::asio::awaitable<void> run();
  // Ends the connection at once (from any thread).
  void abort();
  // Sends a GOAWAY without error, then closes the connection (from any thread).
  void go_away();

  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }
  std::uint64_t pings_received() const { return pings_.load(); }

  // For handlers, on the strand:
  // The next piece of the request body; std::nullopt at its end (or when the stream is gone).
  boost::asio::awaitable<std::optional<Bytes>> read_body(std::shared_ptr<ServerStream> st);
  void respond(const std::shared_ptr<ServerStream>& st, int status, bool with_body);
  // Queues response bytes, waiting while 64 KiB are still unsent; false once the stream is gone.
  boost::asio::awaitable<bool> write_body(std::shared_ptr<ServerStream> st, Bytes data);
  void end_body(const std::shared_ptr<ServerStream>& st);
  void reset(const std::shared_ptr<ServerStream>& st, std::uint32_t code);

 private:
  struct Callbacks;
  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> writer();
  void kick() { write_wanted_.notify(); }
  // Wakes the writer only when it has something to do: most reads and consumed bodies leave
  // nothing to send, and a needless wake-up costs a hand-off to another thread.
  void kick_if_needed();
  void after_io();
  void finish();
  std::shared_ptr<ServerStream> find(std::int32_t id);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  tunnel::TlsPipe tls_;
  nghttp2_session* session_ = nullptr;
  Handler handler_;
  std::map<std::int32_t, std::shared_ptr<ServerStream>> streams_;
  std::deque<std::shared_ptr<ServerStream>> new_requests_;  // heads complete, handler not started
  std::size_t orphan_bytes_ = 0;
  rt::Notify write_wanted_;
  rt::CancellationToken done_;
  std::atomic<std::uint64_t> pings_{0};
};

}  // namespace zq::relay
