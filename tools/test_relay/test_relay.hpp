#pragma once
// A relay for tests: TLS + HTTP/2 on loopback with the stream endpoint (one long POST whose
// bodies carry records both ways) and the poll endpoint (short POSTs with "p=" and "u=" in the
// query), the Noise responder with ML-KEM decapsulation, and what runs over the session after it.
// Fault switches make it misbehave on purpose. Never shipped; never reaches beyond loopback or the
// test's own namespaces.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/handshake.hpp"
#include "runtime/bytes.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "tools/test_relay/target_connector.hpp"

namespace zq::relay {

// Misbehaviour, read when a connection, request or session starts.
struct Faults {
  int reject_status = 0;        // answer every tunnel request with this status (e.g. 403)
  bool drop_ping_acks = false;  // leave the client's HTTP/2 PINGs unanswered
  bool stall_tls = false;       // accept TCP but never answer the TLS handshake
  bool stall = false;           // after the Noise handshake, forward nothing either way
  bool reset_streams = false;   // reset every stream request right after its 200 head
  bool bad_records = false;     // after the handshake reply, send a record that does not decrypt
  int short_poll_answers = 0;   // this many 200 poll answers carry a 7-byte body instead
  int poll_fail_count = 0;      // this many poll requests are answered with poll_fail_status
  int poll_fail_status = 502;
  bool duplicate_seq = false;      // every poll data answer is sent a second time, same seq
  bool reorder_seq = false;        // poll data answers go out in swapped pairs (1 before 0, ...)
  bool stall_poll_heads = false;   // poll requests are read but never answered
  bool stall_poll_bodies = false;  // poll requests get a 200 head and then nothing
};

// A relay-side session's record channels: payloads from the client, payloads to it.
struct RelayLink {
  rt::Receiver<Bytes> from_client;
  rt::Sender<Bytes> to_client;
};

// Runs over a link from its first record (the handshake) on.
using LinkHandler = std::function<boost::asio::awaitable<void>(RelayLink)>;
// Runs over a link after the Noise handshake, with the relay's transport state.
using SessionHandler =
    std::function<boost::asio::awaitable<void>(proto::noise::TransportState, RelayLink)>;

struct RelayStats {
  std::uint64_t connections = 0;       // TCP connections accepted
  std::uint64_t open_connections = 0;  // HTTP/2 connections being served now
  std::uint64_t stalled_bytes = 0;     // bytes read (and ignored) on connections stalled before TLS
  std::uint64_t pings = 0;             // HTTP/2 PINGs received, over all connections
  std::uint64_t stream_requests = 0;
  std::uint64_t poll_requests = 0;
  std::uint64_t handshakes = 0;  // Noise handshakes answered
  std::uint64_t handshake_failures = 0;
  std::string last_path;  // :path of the latest tunnel request
};

struct RelayOptions {
  std::string cert_chain_pem;
  std::string key_pem;
  std::shared_ptr<const proto::RelayKeys> keys;
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 0};
  Faults faults;
  // Empty: the Noise responder followed by `session_handler`.
  LinkHandler link_handler;
  // The stream endpoint writes what the link sends as raw response bytes instead of one record
  // each, so that tests can cut records anywhere.
  bool raw_stream_body = false;
  // Empty: the multiplexer peer, connecting streams to the targets `targets` allows.
  SessionHandler session_handler;
  TargetPolicy targets;
  std::shared_ptr<TargetCounters> target_counters = std::make_shared<TargetCounters>();
  // Times the relay sessions; must outlive the relay.
  rt::Clock* clock = &rt::SystemClock::instance();
};

class TestRelay : public std::enable_shared_from_this<TestRelay> {
 public:
  // Listens and serves on `executor` until stop().
  static Result<std::shared_ptr<TestRelay>> start(const boost::asio::any_io_executor& executor,
                                                  RelayOptions options);
  ~TestRelay();

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // "https://{host}:{port}{path}" for the listening address.
  std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/t") const;

  void set_faults(const Faults& faults);
  Faults faults() const;
  RelayStats stats() const;
  const std::shared_ptr<TargetCounters>& target_counters() const;
  // Ends every open connection; the relay keeps listening.
  void drop_connections();
  // Sends every open connection a GOAWAY without error, then closes it.
  void go_away();
  // Closes the listener and every connection.
  void stop();

  struct Impl;

 private:
  TestRelay() = default;
  std::shared_ptr<Impl> impl_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

// The relay's keys as a key file: "x25519=<64 hex>" and "mlkem_seed=<128 hex: d then z>" lines.
struct RelayKeyFile {
  std::string text;  // the file's content
  std::shared_ptr<const proto::RelayKeys> keys;
  std::string server_pub_hex;  // X25519 public key then ML-KEM key, as a profile names it
};
// Fresh keys.
Result<RelayKeyFile> make_relay_key_file();
// Reads a key file's content.
Result<RelayKeyFile> parse_relay_key_file(std::string_view text);

// The multiplexer peer over a link, until its session closes.
boost::asio::awaitable<void> mux_session(proto::noise::TransportState transport, RelayLink link,
                                         tunnel::MuxPeer::StreamHandler handler, rt::Clock& clock);

// The echo session: each record from the client is decrypted and sent back encrypted.
boost::asio::awaitable<void> echo_session(proto::noise::TransportState transport, RelayLink link);

}  // namespace zq::relay
