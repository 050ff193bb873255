#pragma once
// Targets: where the relay is to connect a new stream, carried as the whole payload of an Open
// frame. Wire form: kind (0 TCP, 1 UDP), address type (1 IPv4, 3 domain, 4 IPv6), the address
// (4 bytes; a length byte and 1..255 bytes of UTF-8; 16 bytes), then the port, big-endian.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

#include "runtime/bytes.hpp"

namespace zq::proto {

enum class TargetKind : std::uint8_t {
  Tcp = 0,  // a byte stream
  Udp = 1,  // a datagram stream
};

struct TargetAddr {
  struct Ipv4 {
    std::array<std::uint8_t, 4> octets;
    friend bool operator==(const Ipv4&, const Ipv4&) = default;
  };
  struct Ipv6 {
    std::array<std::uint8_t, 16> octets;
    friend bool operator==(const Ipv6&, const Ipv6&) = default;
  };
  struct Domain {
    std::string name;
    friend bool operator==(const Domain&, const Domain&) = default;
  };

  std::variant<Ipv4, Ipv6, Domain> value;

  friend bool operator==(const TargetAddr&, const TargetAddr&) = default;
};

struct Target {
  TargetKind kind = TargetKind::Tcp;
  TargetAddr addr;
  std::uint16_t port = 0;

  friend bool operator==(const Target&, const Target&) = default;
};

// An IPv4 address gives an Ipv4 target and an IPv6 address (a v4-mapped one included) an Ipv6
// target; an IPv6 scope id is not part of the wire form and is dropped.
Target target_from_socket_addr(const boost::asio::ip::address& address, std::uint16_t port,
                               TargetKind kind);

template <class Protocol>
Target target_from_socket_addr(const boost::asio::ip::basic_endpoint<Protocol>& endpoint,
                               TargetKind kind) {
  return target_from_socket_addr(endpoint.address(), endpoint.port(), kind);
}

// The wire form. A domain name longer than MAX_TARGET_DOMAIN bytes is cut to its first 255 bytes.
Bytes encode_target(const Target& target);

// A well-formed target, or nothing: a kind other than 0 or 1, an unknown address type, an empty
// domain name or one that is not UTF-8, and any byte missing or left over all make it invalid.
std::optional<Target> decode_target(ByteView bytes);

// "1.2.3.4:443", "[2001:db8::1]:443", "example.com:443", for logs.
std::string to_string(const Target& target);

}  // namespace zq::proto
