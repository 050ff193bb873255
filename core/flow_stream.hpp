#pragma once
// What a flow task needs of the application's side of a flow: the two socket addresses and the
// byte or datagram I/O. The engine hands the stack's streams over through these interfaces, so the
// flow logic can also run against in-memory streams.
//
// TCP: read and write may run at the same time in two tasks, each kind of call one at a time;
// shutdown counts as a write. UDP: one read and one write may run at the same time.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rivlet/tcp_stream.hpp"
#include "rivlet/udp_stream.hpp"
#include "rivlet/wire/address.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::core {

class TcpFlowStream {
 public:
  virtual ~TcpFlowStream() = default;

  // The application's end and the server it wants.
  virtual const rivlet::SocketAddress& source() const = 0;
  virtual const rivlet::SocketAddress& destination() const = 0;

  // Up to buffer.size() bytes; 0 once the application ended its data.
  virtual boost::asio::awaitable<Result<std::size_t>> read(MutableByteView buffer) = 0;
  // Takes as much of `data` as it can right now, at least one byte, or fails. 0 only for empty
  // input.
  virtual boost::asio::awaitable<Result<std::size_t>> write(ByteView data) = 0;
  // Ends the sending side towards the application once everything written has been delivered.
  virtual boost::asio::awaitable<Status> shutdown() = 0;
};

class UdpFlowStream {
 public:
  virtual ~UdpFlowStream() = default;

  virtual const rivlet::SocketAddress& source() const = 0;
  virtual const rivlet::SocketAddress& destination() const = 0;

  // The next datagram of the application, cut to the buffer; 0 for an empty one or once the
  // flow can deliver nothing more. Fails once the flow idled past its time-out.
  virtual boost::asio::awaitable<Result<std::size_t>> read(MutableByteView buffer) = 0;
  // One datagram to the application.
  virtual boost::asio::awaitable<Status> write(ByteView datagram) = 0;
};

// The stack's streams behind these interfaces; dropping the wrapper releases the stream.
std::unique_ptr<TcpFlowStream> wrap_stack_stream(rivlet::StackTcpStream stream);
std::unique_ptr<UdpFlowStream> wrap_stack_stream(rivlet::StackUdpStream stream);

// Writes all of `data`, one write after the other. A write that takes nothing ends it with the
// error "write zero" (the sender would otherwise spin).
boost::asio::awaitable<Status> write_all(TcpFlowStream& stream, ByteView data);

// The error of a write that took nothing.
Error write_zero_error();

}  // namespace zq::core
