/*
 * Gives the counters their single storage, constant-initialised before any dynamic initialiser
 * runs.
 */
#include "tunnel/counters.hpp"

namespace zq::tunnel {

std::atomic<std::uint64_t> RX_BYTES{0};
std::atomic<std::uint64_t> TX_BYTES{0};
std::atomic<std::uint64_t> PAD_BYTES{0};
std::atomic<std::int64_t> RX_QUEUED{0};

void reset_counters_for_tests() {
  // Four separate stores: a concurrent reader can see a partial reset.
  RX_BYTES = 0;
  TX_BYTES = 0;
  PAD_BYTES = 0;
  RX_QUEUED = 0;
}

}  // namespace zq::tunnel
