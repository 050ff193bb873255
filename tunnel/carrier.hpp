#pragma once
// A carrier: how a session's records reach one relay over HTTPS. Carrier objects are immutable
// after construction and shared (std::shared_ptr<const Carrier>) by the engine, the connect loop
// and running attempts; several attempts may connect through one object at the same time.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/error.hpp"
#include "tunnel/carrier_conn.hpp"

namespace zq::tunnel {

class Carrier {
 public:
  virtual ~Carrier() = default;

  // Opens a new carrier connection to the relay at `url` (https), dialling `dial` (host:port)
  // instead of the URL's host when given.
  virtual boost::asio::awaitable<Result<CarrierConn>> connect(
      std::string url, std::optional<std::string> dial) const = 0;

  // A short fixed word naming the carrier in logs.
  virtual std::string_view name() const = 0;
};

}  // namespace zq::tunnel
