#pragma once
// IP addresses and socket addresses as the stack keeps them: plain bytes, cheap to copy, hash and
// compare, with conversions to Asio's types for the code that opens real sockets.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "runtime/bytes.hpp"

namespace rivlet {

class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0

  static IpAddress v4(const std::uint8_t* bytes) { return IpAddress(false, bytes, 4); }
  static IpAddress v6(const std::uint8_t* bytes) { return IpAddress(true, bytes, 16); }
  static IpAddress v4(std::array<std::uint8_t, 4> b) { return v4(b.data()); }
  static IpAddress v6(std::array<std::uint8_t, 16> b) { return v6(b.data()); }
  static IpAddress from_asio(const boost::asio::ip::address& a);
  // Parses dotted IPv4 or textual IPv6; an invalid text gives 0.0.0.0 (tests and tools only).
  static IpAddress parse(const std::string& text);

  bool is_v6() const { return v6_; }
  bool is_v4() const { return !v6_; }
  zq::ByteView bytes() const { return {bytes_.data(), v6_ ? 16u : 4u}; }
  boost::asio::ip::address to_asio() const;
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress(bool v6, const std::uint8_t* bytes, std::size_t n) : v6_(v6) {
    std::memcpy(bytes_.data(), bytes, n);
  }

  std::array<std::uint8_t, 16> bytes_{};  // unused tail stays zero for IPv4
  bool v6_ = false;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace rivlet

namespace rivlet::wire {
using rivlet::IpAddress;
using rivlet::SocketAddress;
}  // namespace rivlet::wire

template <>
struct std::hash<rivlet::IpAddress> {
  std::size_t operator()(const rivlet::IpAddress& a) const noexcept {
    auto b = a.bytes();
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, b.data(), b.size() < 8 ? b.size() : 8);
    if (b.size() > 8) std::memcpy(&hi, b.data() + 8, 8);
    std::uint64_t h =
        lo * 0x9E3779B97F4A7C15ull ^ (hi + (a.is_v6() ? 0x51 : 0)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

template <>
struct fmt::formatter<rivlet::IpAddress> : fmt::formatter<std::string_view> {
  auto format(const rivlet::IpAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<rivlet::SocketAddress> : fmt::formatter<std::string_view> {
  auto format(const rivlet::SocketAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
