#pragma once
// The application's way to the service: one request, one reply. The real implementation is the
// control-pipe client (pipe_client.hpp); tests put a fake in its place.

#include <boost/asio/awaitable.hpp>

#include "control/pipe_messages.hpp"
#include "runtime/error.hpp"

namespace zq::app {

class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  // A reply with "ok" false is a reply, not an error; an error means the exchange failed.
  // Thread-safe: calls may overlap.
  virtual boost::asio::awaitable<Result<win::Response>> request(const win::Request& request) = 0;
};

// The three requests without fields.
inline const win::Request DISCONNECT_REQUEST{win::Request::Disconnect{}};
inline const win::Request STATUS_REQUEST{win::Request::Status{}};
inline const win::Request LOGS_REQUEST{win::Request::Logs{}};

}  // namespace zq::app
