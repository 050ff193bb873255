#pragma once
// StackTcpStream: the engine's handle on one TCP connection that the stack terminates, an
// asynchronous byte stream. The connection itself is driven by its control block (tcb.hpp) from
// the device loop, the stack's timer task and the stream's own calls, each under the session's
// lock; the stream only waits for the wake-ups the block gives.
//
// Read and write may run at the same time in two tasks; each kind of call one at a time.
// Releasing the stream (destroying it) never blocks: an open connection is reset, one that is
// already closing on both sides runs out on the stack's timers.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rivlet/session_key.hpp"
#include "rivlet/tcb.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace rivlet {

// Live TCP sessions of this process: one more for every SYN that opens a session, one less for
// every stream released.
inline std::atomic<std::uint64_t> TCP_SESSION_COUNT{0};

namespace detail {
class TcpSession;
}

class StackTcpStream {
 public:
  explicit StackTcpStream(std::shared_ptr<detail::TcpSession> session);
  StackTcpStream(StackTcpStream&& o) noexcept = default;
  StackTcpStream& operator=(StackTcpStream&& o) noexcept;
  ~StackTcpStream();

  // The application's end is src, the remote end it wants is dst.
  const SessionKey& key() const;
  TcpState state() const;

  // Up to buffer.size() bytes; 0 at the end of the stream. Fails with ConnectionReset after the
  // peer's reset or once our FIN went unacknowledged for good, with TimedOut once the idle
  // time-out has reset the connection, and with BrokenPipe "channel closed" when the stack ended
  // before the application ended its data.
  boost::asio::awaitable<zq::Result<std::size_t>> read(zq::MutableByteView buffer);
  // Sends as much of `data` as the peer's window takes (at least one byte), waiting for room.
  // Fails with BrokenPipe "TCP connection closed" once the connection is closed or shut down.
  boost::asio::awaitable<zq::Result<std::size_t>> write(zq::ByteView data);
  boost::asio::awaitable<zq::Status> write_all(zq::ByteView data);
  // Ends our sending side: the FIN goes out once every byte written is acknowledged. Completes
  // when the connection has ended; fails with the reason when it ended before the application
  // acknowledged our FIN.
  boost::asio::awaitable<zq::Status> shutdown();

 private:
  void release();
  std::shared_ptr<detail::TcpSession> session_;
};

}  // namespace rivlet
