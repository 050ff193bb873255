#include "core/direct_relay.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/both_halves.hpp"
#include "core/stall_watchdog.hpp"
#include "runtime/log.hpp"
#include "tunnel/io_error.hpp"
#include "tunnel/outbound.hpp"

namespace zq::core {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto as_values = asio::as_tuple(asio::use_awaitable);

Error copy_write_zero() { return Error(ErrorKind::WriteZero, "write zero byte into writer"); }

asio::awaitable<Status> write_socket(tcp::socket& socket, ByteView data) {
  while (!data.empty()) {
    auto [ec, n] =
        co_await socket.async_write_some(asio::buffer(data.data(), data.size()), as_values);
    if (ec) co_return tunnel::io_error(ec);
    if (n == 0) co_return write_zero_error();
    data = data.subspan(n);
  }
  co_return Status{};
}

// Application to server; its end of data shuts the connection down for sending.
asio::awaitable<Status> copy_to_server(TcpFlowStream& stream, tcp::socket& socket) {
  std::vector<std::uint8_t> buffer(kDirectCopyBuffer);
  for (;;) {
    auto n = co_await stream.read(buffer);
    if (!n) co_return std::move(n).error();
    if (*n == 0) {
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) co_return tunnel::io_error(ec);
      co_return Status{};
    }
    auto written = co_await write_socket(socket, ByteView(buffer).first(*n));
    if (!written) {
      if (written.error() == write_zero_error()) co_return copy_write_zero();
      co_return written;
    }
  }
}

// Server to application; its end of data shuts the application's receiving side.
asio::awaitable<Status> copy_to_application(tcp::socket& socket, TcpFlowStream& stream) {
  std::vector<std::uint8_t> buffer(kDirectCopyBuffer);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_values);
    if (ec == asio::error::eof) co_return co_await stream.shutdown();
    if (ec) co_return tunnel::io_error(ec);
    auto written = co_await write_all(stream, ByteView(buffer).first(n));
    if (!written) {
      if (written.error() == write_zero_error()) co_return copy_write_zero();
      co_return written;
    }
  }
}

bool same_ip(const asio::ip::address& local, const rivlet::IpAddress& source) {
  return rivlet::IpAddress::from_asio(local) == source;
}

}  // namespace

asio::awaitable<Status> direct_tcp(TcpFlowStream& stream, ByteView sniffed) {
  const auto& destination = stream.destination();
  auto connected = co_await tunnel::outbound_connect_addr(
      tcp::endpoint(destination.ip.to_asio(), destination.port));
  if (!connected) co_return std::move(connected).error();
  tcp::socket socket = std::move(*connected);

  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (!ec && same_ip(local.address(), stream.source().ip)) {
    zq::log::warn(kEngineLogTarget, "loop: a direct connection to {} went into the tunnel; dropped",
                  destination);
    co_return Status{};
  }

  if (!sniffed.empty()) {
    if (auto sent = co_await write_socket(socket, sniffed); !sent) co_return sent;
  }

  Status copied =
      co_await run_both_halves(copy_to_server(stream, socket), copy_to_application(socket, stream));
  if (!copied) {
    // A copy cut short (the application's connection failed, or the server's) must not reach
    // the server as a clean end of the data: the connection is closed with a reset.
    // (Closed here: Asio's destructor would put the default linger back.)
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
  co_return copied;
}

}  // namespace zq::core
