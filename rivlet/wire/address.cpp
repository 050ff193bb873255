/*
 * Converts the stack's address values to and from Asio's types, and through those to and from
 * text.
 */
#include "rivlet/wire/address.hpp"

namespace rivlet {

IpAddress IpAddress::from_asio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return v4(a.to_v4().to_bytes());
  return v6(a.to_v6().to_bytes());
}

IpAddress IpAddress::parse(const std::string& text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  return ec ? IpAddress() : from_asio(a);
}

boost::asio::ip::address IpAddress::to_asio() const {
  if (v6_) return boost::asio::ip::address_v6(bytes_);
  // An IPv4 address occupies the first four of the 16 bytes.
  return boost::asio::ip::address_v4({bytes_[0], bytes_[1], bytes_[2], bytes_[3]});
}

std::string IpAddress::to_string() const { return to_asio().to_string(); }

std::string SocketAddress::to_string() const {
  // Without brackets, ::1 with port 80 would read as ::1:80, itself a valid address.
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace rivlet
