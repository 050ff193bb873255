#pragma once
// StackUdpStream: the engine's handle on one UDP flow (one SessionKey) captured from the adapter.
// A read returns one datagram of the application; a write sends one datagram back to it.
//
// A datagram larger than one packet leaves as IP fragments (RFC 791 §3.2, RFC 8200 §4.5), so
// the application receives it whole, as one datagram. Datagrams of the application wait in a
// bounded queue; when the engine falls behind, new ones are dropped as a network would.
// Read and write may run in different tasks. Releasing the stream ends the flow's session.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rivlet/session_key.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace rivlet {

namespace detail {
class UdpSession;
}

class StackUdpStream {
 public:
  explicit StackUdpStream(std::shared_ptr<detail::UdpSession> session);
  StackUdpStream(StackUdpStream&&) noexcept = default;
  StackUdpStream& operator=(StackUdpStream&& o) noexcept;
  ~StackUdpStream();

  const SessionKey& key() const;

  // Copies the next datagram (the one that opened the flow first); the part that does not fit
  // is dropped. 0 bytes for an empty datagram or once the stack has ended. Fails with TimedOut
  // when `udp_timeout` passed without a read or write.
  boost::asio::awaitable<zq::Result<std::size_t>> read(zq::MutableByteView buffer);
  // Sends `datagram` to the application as one UDP datagram; an empty one sends nothing. Fails
  // with InvalidInput when it is larger than UDP allows, with WriteZero when the MTU leaves no
  // room for payload, and with UnexpectedEof "channel closed" once the stack has ended.
  boost::asio::awaitable<zq::Result<std::size_t>> write(zq::ByteView datagram);

 private:
  void release();
  std::shared_ptr<detail::UdpSession> session_;
};

}  // namespace rivlet
