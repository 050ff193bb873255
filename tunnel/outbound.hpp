#pragma once
// Every TCP connection the service opens itself, and every socket of a direct UDP flow.
//
// Two duties besides connecting: each fresh socket goes through the process-wide socket hook
// (which ties it to the physical interface, so it does not loop back into the service's own
// adapter), and each established TCP connection's local port goes into OWN_PORTS, the ring the
// TCP loop guard reads to recognise the service's own connections coming back (is_own_port).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/error.hpp"
#include "tunnel/name_lookup.hpp"

#include "platform/socket_hook.hpp"

namespace zq::tunnel {

// The hook: called with a fresh socket's descriptor and the address it is meant for. The slot is
// the platform layer's (platform/socket_hook.hpp); these names are the tunnel library's view of it.
using SocketHook = platform::SocketHook;

// Stores `hook` when the slot is still empty (the first engine start); later calls change
// nothing. Returns whether it was stored.
bool install_socket_hook(SocketHook hook);
// The installed hook, or null. Reading takes no lock.
const SocketHook* socket_hook();
// For tests: empties the slot while no other thread reads it.
void reset_socket_hook_for_tests();

// Local ports of the last OWN_PORTS_CAPACITY outbound TCP connections, oldest first.
inline constexpr std::size_t OWN_PORTS_CAPACITY = 64;

// Connects to "host:port" (a DNS name, an IPv4 literal, or a bracketed IPv6 literal). Literals are
// used without a lookup; names are looked up (name_lookup.hpp, with `lookup`'s name servers) and
// their addresses tried in the resolver's order. No time-out of its own: the caller bounds it,
// and cancelling it ends the lookup or the connect at once.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> outbound_connect(
    std::string target, NameLookupSettings lookup);
// The same with the system's resolver.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> outbound_connect(std::string target);

// The same for one known address.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> outbound_connect_addr(
    boost::asio::ip::tcp::endpoint address);

// Tries `addresses` in order (the step after resolution): a socket per address, the hook, the
// connect. Socket creation failing ends the attempt at once; a hook or connect failure moves on
// to the next address. With no address at all: "no address" (hook set) or "could not resolve to
// any address" (no hook), both of kind invalid input.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_resolved(
    std::vector<boost::asio::ip::tcp::endpoint> addresses);

// A UDP socket of the target's family bound to the unspecified address with a system-chosen
// port, passed through the hook, non-blocking; not connected. Its port is not recorded.
Result<boost::asio::ip::udp::socket> outbound_udp_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& target);

// Pushes the socket's local port into OWN_PORTS (dropping the oldest beyond 64). A socket whose
// local address cannot be read is skipped.
void record_local_port(const boost::asio::ip::tcp::socket& socket);
// Whether `port` is in OWN_PORTS.
bool is_own_port(std::uint16_t port);
// A copy of OWN_PORTS, oldest first.
std::vector<std::uint16_t> own_ports();
// For tests: empties OWN_PORTS.
void reset_own_ports_for_tests();

}  // namespace zq::tunnel
