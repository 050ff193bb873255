#pragma once
// The counters and state word of a running engine, written by its tasks and read by the service
// host. Every field is an atomic of its own; readers may see fields of different moments.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zq::core {

enum class LinkState : std::uint8_t { Connecting = 0, Up = 1, Stopped = 2 };

struct LinkStatus {
  std::atomic<std::uint64_t> tcp{0};     // live TCP flows
  std::atomic<std::uint64_t> udp{0};     // live UDP flows
  std::atomic<std::uint64_t> min_rx{0};  // KiB received in the last full minute
  std::atomic<std::uint64_t> min_tx{0};  // KiB sent in the last full minute
  std::atomic<std::uint8_t> state{0};    // a LinkState value

  void set_state(LinkState s) { state.store(static_cast<std::uint8_t>(s)); }
  bool is_up() const { return state.load() == static_cast<std::uint8_t>(LinkState::Up); }
};

// "up", "stopped", or "connecting" for 0 and any other value.
std::string_view state_word(std::uint8_t state);

// "{state} tcp={} udp={} min_rx={}KB min_tx={}KB rxq={}KB heap=0KB", with `rx_queued` (bytes
// received through the tunnel and not yet taken by flows) counted as 0 when negative.
std::string status_line(const LinkStatus& link, std::int64_t rx_queued);

}  // namespace zq::core
