#pragma once
// The key of one flow: who sent the captured packet, to whom, and over which transport.

#include <cstddef>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "rivlet/wire/address.hpp"

namespace rivlet {

struct SessionKey {
  SocketAddress src;  // the local application's end
  SocketAddress dst;  // the remote end it wants
  bool is_tcp = true;

  // "TCP 10.0.0.2:40000 -> 1.1.1.1:443"
  std::string to_string() const {
    return fmt::format("{} {} -> {}", is_tcp ? "TCP" : "UDP", src, dst);
  }
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

}  // namespace rivlet

template <>
struct std::hash<rivlet::SessionKey> {
  std::size_t operator()(const rivlet::SessionKey& k) const noexcept {
    std::hash<rivlet::IpAddress> h;
    std::size_t v = h(k.src.ip) * 31 + h(k.dst.ip);
    v ^= (std::size_t(k.src.port) << 17) ^ (std::size_t(k.dst.port) << 1) ^ (k.is_tcp ? 1 : 0);
    return v * 0x9E3779B97F4A7C15ull;
  }
};

template <>
struct fmt::formatter<rivlet::SessionKey> : fmt::formatter<std::string_view> {
  auto format(const rivlet::SessionKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_string(), ctx);
  }
};
