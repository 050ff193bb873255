#pragma once
// Name lookups with c-ares, driven by the caller's run time.
//
// A lookup owns no thread: its sockets and its retry timer are ordinary Asio waits on a strand of
// its own. So lookups run side by side, a caller that gives up (a deadline around the call, an
// aborted task) gets its answer at once and the queries stop, and a run time that shuts down
// destroys a pending lookup like any other wait, without waiting for a resolver.
//
// As getaddrinfo does, a lookup reads the system's configuration afresh each time
// (/etc/resolv.conf, /etc/nsswitch.conf, /etc/hosts), and asks only for the address families the
// machine has a configured address of (loopback aside; both when it has neither).

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/error.hpp"

namespace zq::tunnel {

struct NameLookupSettings {
  // Name servers to ask instead of the configured ones, "ip[:port]" items separated by commas
  // (IPv6 as "[ip]:port"). Empty: the system's. Tests point this at a server of their own.
  std::string servers;
};

// The addresses of `host` (a name, not a literal) for `port`, in the resolver's order; an empty
// list when the name has none. Fails with the resolver's text (kind timed out when no name server
// answered, else other). No time-out of its own beyond the resolver's retries: the caller bounds
// it, and cancelling it ends the lookup at once.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> lookup_host(
    std::string host, std::uint16_t port, NameLookupSettings settings);
// The same with the system's configuration. (An overload, not a default argument: g++ 12
// destroys a defaulted aggregate argument of a coroutine twice.)
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> lookup_host(
    std::string host, std::uint16_t port);

}  // namespace zq::tunnel
