/*
 * Crosses two bounded channels: each end gets the receiver of one and the sender of the other, so
 * `capacity` limits each direction separately.
 */
#include "tunnel/memory_carrier.hpp"

namespace zq::tunnel {

std::pair<CarrierConn, CarrierConn> make_memory_carrier_pair(std::size_t capacity) {
  auto [a_to_b_tx, a_to_b_rx] = rt::make_channel<Bytes>(capacity);
  auto [b_to_a_tx, b_to_a_rx] = rt::make_channel<Bytes>(capacity);
  CarrierConn a{std::move(b_to_a_rx), std::move(a_to_b_tx), nullptr};
  CarrierConn b{std::move(a_to_b_rx), std::move(b_to_a_tx), nullptr};
  return {std::move(a), std::move(b)};
}

}  // namespace zq::tunnel
