#pragma once
// Two carrier connections joined back to back in memory: what one end sends on `outgoing`
// arrives on the other end's `incoming`. For tests, benchmarks and in-process peers.
//
// The ends behave as a carrier does: dropping an end's `outgoing` ends the other end's
// `incoming` after the queued messages; dropping an end's `incoming` makes the other end's sends
// fail.

#include <cstddef>
#include <utility>

#include "tunnel/carrier_conn.hpp"
#include "tunnel/mux_constants.hpp"

namespace zq::tunnel {

std::pair<CarrierConn, CarrierConn> make_memory_carrier_pair(std::size_t capacity = CARRIER_QUEUE);

}  // namespace zq::tunnel
