#pragma once
// The relay's side of the multiplexer, in process: a relay-role session that accepts the client's
// streams and runs a handler for each (echo by default). Tests, benchmarks and the test relay use
// it as the far end of a session; a relay that connects targets supplies its own handler.
//
// Thread-safety: as Session. Dropping the peer closes its session ("dropped locally"); handlers
// still running see their streams fail and end on their own.

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/addr.hpp"
#include "proto/noise_transport.hpp"
#include "runtime/clock.hpp"
#include "tunnel/carrier_conn.hpp"
#include "tunnel/mux_stream.hpp"
#include "tunnel/session.hpp"

namespace zq::tunnel {

class MuxPeer {
 public:
  using StreamHandler = std::function<asio::awaitable<void>(MuxStream, proto::Target)>;

  MuxPeer(const asio::any_io_executor& executor, rt::Clock& clock,
          proto::noise::TransportState transport, CarrierConn conn, StreamHandler handler);

  Session& session() const { return *handle_; }
  const SessionHandle& handle() const { return handle_; }
  // Streams accepted so far.
  std::size_t accepted() const { return accepted_->load(); }

 private:
  SessionHandle handle_;
  std::shared_ptr<std::atomic<std::size_t>> accepted_;
};

// Sends back every byte and datagram it receives. A TCP stream's Fin is answered with a Fin after
// the data; then the stream is released.
asio::awaitable<void> echo_stream(MuxStream stream, proto::Target target);

// Reads and discards everything, returning credit as a flow does, and adds the bytes to `total`.
MuxPeer::StreamHandler sink_handler(std::shared_ptr<std::atomic<std::uint64_t>> total);

}  // namespace zq::tunnel
