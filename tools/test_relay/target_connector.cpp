/*
 * Serves one opened stream at a time per handler call: the target becomes an IP address without a
 * name lookup, the policy is asked, the outcome is counted, and a TCP or UDP copy runs on a fresh
 * strand. Each copy is two coroutines sharing one socket, an upload that drains the receive half
 * and a download that feeds the send half. Closing the socket is how one half stops the other,
 * whose pending operation then fails. A refused or unreachable target produces no error message;
 * its stream is just dropped.
 */
#include "tools/test_relay/target_connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/on_strand.hpp"

namespace zq::relay {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace zq::tunnel;

namespace {

bool in_network(const asio::ip::address& a, const asio::ip::address& net, int prefix) {
  if (a.is_v4() != net.is_v4()) return false;
  // Each address's bytes taken from one array (begin and end of two temporaries would not match).
  auto bytes_of = [](const asio::ip::address& x) {
    if (x.is_v4()) {
      const auto b = x.to_v4().to_bytes();
      return std::vector<std::uint8_t>(b.begin(), b.end());
    }
    const auto b = x.to_v6().to_bytes();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  const auto ab = bytes_of(a);
  const auto nb = bytes_of(net);
  for (int bit = 0; bit < prefix && bit < static_cast<int>(ab.size() * 8); ++bit) {
    // Bits count from the most significant end: bit 10 is in byte 1 under mask 0x80 >> 2 = 0x20.
    const int mask = 0x80 >> (bit % 8);
    if ((ab[bit / 8] & mask) != (nb[bit / 8] & mask)) return false;
  }
  return true;
}

std::optional<asio::ip::address> target_address(const proto::Target& target) {
  if (const auto* v4 = std::get_if<proto::TargetAddr::Ipv4>(&target.addr.value)) {
    return asio::ip::address(asio::ip::address_v4(v4->octets));
  }
  if (const auto* v6 = std::get_if<proto::TargetAddr::Ipv6>(&target.addr.value)) {
    return asio::ip::address(asio::ip::address_v6(v6->octets));
  }
  // The match is exact and case-sensitive, and gives the IPv4 loopback, so a server listening on
  // ::1 alone is not reached by this name.
  if (std::get<proto::TargetAddr::Domain>(target.addr.value).name == "localhost") {
    return asio::ip::make_address("127.0.0.1");
  }
  return std::nullopt;  // the relay looks no names up
}

asio::awaitable<void> tcp_upload(std::shared_ptr<tcp::socket> socket, MuxRecvHalf recv) {
  for (;;) {
    StreamRead read = co_await stream_recv(recv);
    if (read.kind == StreamRead::Kind::Chunk) {
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(read.data),
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
      // Credit goes back only once the socket has taken the bytes, so a target that stops reading
      // gets no more credit returned for it.
      if (!co_await return_credit(recv, read.data.size())) break;
      continue;
    }
    boost::system::error_code ignored;
    if (read.kind == StreamRead::Kind::End) {
      // Only the sending side is shut: the target sees the end of its input while its answer can
      // still come back through tcp_target. The other ways out of the loop close the whole socket
      // and so end the download too.
      socket->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    break;
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

// Runs on a strand of its own (connect_targets), which the upload half shares: both use the socket.
asio::awaitable<void> tcp_target(MuxStream stream, tcp::endpoint endpoint) {
  auto strand = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(strand);
  auto [ec] = co_await socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // dropping the stream closes it
  socket->set_option(tcp::no_delay(true), ec);
  // Started after the connect succeeded, so the upload finds an open socket. It takes the receive
  // half only; stream.send stays with this coroutine.
  asio::co_spawn(strand, tcp_upload(socket, std::move(stream.recv)), asio::detached);
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [rec, n] =
        co_await socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) {
      // A clean end from the target is passed on as a Fin, while other read errors just drop the
      // send half. The upload keeps running, so the client may go on sending after the target has
      // finished.
      if (rec == asio::error::eof) {
        proto::Frame fin{proto::FrameKind::Fin, stream.send.id(), {}};
        co_await queue_data_frame(stream.send, std::move(fin));
      }
      co_return;
    }
    if (!co_await stream_write_all(stream.send, ByteView(buf.data(), n))) break;
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

// Send errors are ignored, since one lost datagram must not end the flow. The loop ends when
// recv_datagram has no more to give, and the close then ends the receive loop in udp_target.
asio::awaitable<void> udp_upload(std::shared_ptr<udp::socket> socket, MuxRecvHalf recv) {
  while (auto datagram = co_await recv_datagram(recv)) {
    auto [ec, n] =
        co_await socket->async_send(asio::buffer(*datagram), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

// Runs on a strand of its own (connect_targets), which the upload half shares: both use the socket.
asio::awaitable<void> udp_target(MuxStream stream, udp::endpoint endpoint) {
  auto strand = co_await asio::this_coro::executor;
  auto socket = std::make_shared<udp::socket>(strand);
  boost::system::error_code ec;
  // Connecting a UDP socket sends nothing; it fixes the peer, so async_send needs no address and
  // datagrams from other senders are filtered out.
  socket->connect(endpoint, ec);
  if (ec) co_return;
  asio::co_spawn(strand, udp_upload(socket, std::move(stream.recv)), asio::detached);
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [rec, n] =
        co_await socket->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // These errors mean that udp_upload closed the socket. Without this exit the continue below
    // would spin forever on a dead socket.
    if (rec == asio::error::operation_aborted || rec == asio::error::bad_descriptor) co_return;
    if (rec) continue;  // e.g. a refused port: datagrams are lost, as on a network
    send_datagram(stream.send, ByteView(buf.data(), n));
  }
}

}  // namespace

bool TargetPolicy::allows(const asio::ip::address& address) const {
  if (address.is_loopback()) return true;
  for (const auto& [net, prefix] : extra_networks) {
    if (in_network(address, net, prefix)) return true;
  }
  return false;
}

MuxPeer::StreamHandler connect_targets(TargetPolicy policy,
                                       std::shared_ptr<TargetCounters> counters) {
  return [policy = std::move(policy), counters = std::move(counters)](
             MuxStream stream, proto::Target target) -> asio::awaitable<void> {
    auto address = target_address(target);
    if (!address || !policy.allows(*address)) {
      if (counters) ++counters->refused;
      co_return;
    }
    // Counts targets the policy let through, before the connect, so an unreachable target counts
    // as opened too.
    if (counters) ++counters->opened;
    auto task = target.kind == proto::TargetKind::Udp
                    ? udp_target(std::move(stream), udp::endpoint(*address, target.port))
                    : tcp_target(std::move(stream), tcp::endpoint(*address, target.port));
    // No cancellation is passed to the other strand (see tunnel/on_strand.hpp).
    auto strand = asio::make_strand(unstranded(co_await asio::this_coro::executor));
    // The handler waits for the download half only; the detached upload may outlive it and keeps
    // the socket alive through its own shared_ptr.
    co_await asio::co_spawn(
        strand, std::move(task),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  };
}

}  // namespace zq::relay
