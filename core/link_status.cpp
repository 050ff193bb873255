/*
 * Renders an engine's live counters and state as one line of text, loading each atomic separately.
 */
#include "core/link_status.hpp"

#include <fmt/format.h>

namespace zq::core {

std::string_view state_word(std::uint8_t state) {
  switch (state) {
    case static_cast<std::uint8_t>(LinkState::Up): return "up";
    case static_cast<std::uint8_t>(LinkState::Stopped): return "stopped";
    default: return "connecting";
  }
}

std::string status_line(const LinkStatus& link, std::int64_t rx_queued) {
  // The sign is tested before the cast, since -1 as an unsigned value would show an enormous
  // queue; 2047 bytes round down to 1.
  const std::uint64_t queued_kib = rx_queued < 0 ? 0 : static_cast<std::uint64_t>(rx_queued) / 1024;
  return fmt::format("{} tcp={} udp={} min_rx={}KB min_tx={}KB rxq={}KB heap={}KB",
                     state_word(link.state.load()), link.tcp.load(), link.udp.load(),
                     link.min_rx.load(), link.min_tx.load(), queued_kib, 0);
}

}  // namespace zq::core
