#pragma once
// Settings of the stack and of every TCP session it terminates.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace rivlet {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

using namespace std::chrono_literals;

struct TcpConfig {
  // Maximum-segment-size values for the SYN|ACK, one option each. Absent: one option derived
  // from the MTU (without it peers fall back to 536-byte segments, RFC 9293 §3.7.1).
  std::optional<std::vector<std::uint16_t>> options;
  Duration upstream_timeout =
      5s;                       // CLOSE-WAIT: FIN goes out after this even with data unacknowledged
  Duration idle_timeout = 60s;  // neither read nor written for this long: reset
  Duration time_wait_timeout = 2s;
  Duration initial_rto = 1s;
  std::uint64_t recv_buffer_size = 16384;  // base of the advertised window
  std::uint64_t dup_ack_threshold = 3;
  // Resends of one segment (data, SYN|ACK or FIN) before the connection is reset.
  std::uint64_t max_retransmissions = 3;
  std::uint32_t send_buffer_size = 16384;  // cap of the send window
};

// Reassembly of IP fragments: how long a datagram's fragments wait for the rest (RFC 8200 §4.5
// allows 60 s), and how much may wait at once; past a limit the oldest datagram is dropped.
struct ReassemblyLimits {
  Duration timeout = 30s;
  std::size_t max_datagrams = 64;
  std::size_t max_bytes = 4u << 20;  // fragment data plus a fixed charge per fragment
};

struct NetStackConfig {
  std::uint16_t mtu = 1500;
  Duration udp_timeout = 60s;
  std::shared_ptr<const TcpConfig> tcp_config = std::make_shared<TcpConfig>();
  bool refuse_ipv6 = true;
  ReassemblyLimits reassembly;
};

}  // namespace rivlet
