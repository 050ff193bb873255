#pragma once
// NetStack: the user-space IP stack over one adapter device. Its device loop reads every packet
// the system routes into the adapter, gives each flow (SessionKey) its session, hands every new
// flow to the engine through accept(), and writes the packets that sessions build back to the
// device. Sessions leave the table when their connection has ended (TCP) or their stream is
// released (UDP); a later packet with the same key starts a new one.
//
// IP fragments are reassembled (rivlet/reassembly.hpp); the whole packet takes the path of an
// unfragmented one.
//
// New flows to IPv6 destinations are refused while `refuse_ipv6` is set: a SYN gets RST|ACK,
// anything else is dropped. A TCP segment of no known flow that is not a SYN gets a RST.
//
// Tasks: the device loop and the stack's timer task run on the executor given at creation;
// sessions are also driven by the calls of their streams, from any thread. The loop ends when
// the device reports the end of input; accept() then fails and every open stream sees its end.

#include <cstdint>
#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rivlet/config.hpp"
#include "rivlet/device.hpp"
#include "rivlet/error.hpp"
#include "rivlet/session_key.hpp"
#include "rivlet/tcp_stream.hpp"
#include "rivlet/udp_stream.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace rivlet {

namespace detail {
struct StackShared;
}

// Writes raw IP packets to the adapter through the stack (for protocols the stack leaves to the
// engine). Fails with BrokenPipe "channel closed" once the stack has ended.
class PacketSender {
 public:
  explicit PacketSender(std::shared_ptr<detail::StackShared> stack) : stack_(std::move(stack)) {}
  zq::Status send(zq::ByteView packet) const;

 private:
  std::shared_ptr<detail::StackShared> stack_;
};

// A packet of a transport the stack does not handle (ICMP, ICMPv6, other protocols).
struct UnknownTransport {
  IpAddress src;
  IpAddress dst;
  std::uint8_t protocol = 0;
  zq::Bytes payload;  // everything after the IP header(s)
  std::uint16_t mtu = 0;
  PacketSender sender;
};

// Bytes that are no valid IPv4 or IPv6 packet.
struct UnknownNetwork {
  zq::Bytes bytes;
};

using StackStream = std::variant<StackTcpStream, StackUdpStream, UnknownTransport, UnknownNetwork>;

class NetStack {
 public:
  // Starts the device loop on `executor`. `clock` must outlive the stack and its streams.
  NetStack(const boost::asio::any_io_executor& executor, NetStackConfig config,
           std::shared_ptr<AdapterDevice> device,
           zq::rt::Clock& clock = zq::rt::SystemClock::instance());
  NetStack(NetStack&&) noexcept = default;
  NetStack& operator=(NetStack&&) noexcept = default;
  ~NetStack() = default;

  // The next new flow; AcceptError once the device loop has ended.
  boost::asio::awaitable<zq::Result<StackStream, StackError>> accept();
  // Flows currently in the session table.
  std::size_t session_count() const;

 private:
  std::shared_ptr<detail::StackShared> shared_;
  zq::rt::Receiver<StackStream> accept_rx_;
};

}  // namespace rivlet
