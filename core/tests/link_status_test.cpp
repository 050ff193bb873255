/*
 * Checks the one-line status text made from the link's counters and a separate rxq byte count.
 */
#include "core/link_status.hpp"

#include <gtest/gtest.h>

namespace zq::core {
namespace {

TEST(LinkStatus, StatusLine) {
  LinkStatus link;
  EXPECT_EQ(status_line(link, 0), "connecting tcp=0 udp=0 min_rx=0KB min_tx=0KB rxq=0KB heap=0KB");
  link.set_state(LinkState::Up);
  link.tcp = 3;
  link.udp = 1;
  link.min_rx = 12;
  link.min_tx = 7;
  // 2047 / 1024 rounds down to 1KB; a negative count shows as 0KB.
  EXPECT_EQ(status_line(link, 2047), "up tcp=3 udp=1 min_rx=12KB min_tx=7KB rxq=1KB heap=0KB");
  link.set_state(LinkState::Stopped);
  EXPECT_EQ(status_line(link, -5000),
            "stopped tcp=3 udp=1 min_rx=12KB min_tx=7KB rxq=0KB heap=0KB");
  // An unknown state value reads as connecting.
  link.state = 9;
  EXPECT_TRUE(status_line(link, 0).starts_with("connecting "));
}

}  // namespace
}  // namespace zq::core
