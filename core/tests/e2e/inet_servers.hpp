#pragma once
// The target servers of the "inet" namespace. Every answer that can names the peer's source
// address, so a test sees whether a flow came through the relay or directly from the client:
//   TCP 80   HTTP: the body is the peer's address
//   TCP 443  the same over TLS
//   TCP 9000 sends `bulk_bytes` of the test pattern, then ends
//   TCP 9001 reads until the end, answers with the SHA-256 of what it read
//   UDP 7    echoes every datagram; UDP 8 answers with the peer's address
//   UDP 53   DNS: A records from a fixed table, TTL 300
// The sockets are made in the calling thread's namespace; the servers run on `io`, which must be
// stopped before the servers are destroyed (and destroyed after them).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "runtime/bytes.hpp"

namespace zq::e2e {

inline constexpr std::uint16_t HTTP_PORT = 80, HTTPS_PORT = 443, BULK_PORT = 9000, SINK_PORT = 9001;
inline constexpr std::uint16_t ECHO_PORT = 7, WHOAMI_PORT = 8, DNS_PORT = 53;

// The pattern the bulk server sends: a fixed pseudo-random stream (64-bit words).
class Pattern {
 public:
  void fill(MutableByteView out);  // out.size() a multiple of 8
 private:
  std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

// SHA-256 of the first n bytes of the pattern (n a multiple of 8).
std::string pattern_sha256(std::uint64_t n);

struct InetOptions {
  // The UDP servers answer from the address they were asked at, so they listen on each one.
  std::vector<boost::asio::ip::address_v4> addresses;
  std::uint64_t bulk_bytes = 0;
  std::string cert_chain_pem, key_pem;
  std::map<std::string, boost::asio::ip::address_v4> dns;  // lower-case names
};

class InetServers {
 public:
  InetServers(boost::asio::io_context& io, InetOptions options);
  ~InetServers();
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zq::e2e
