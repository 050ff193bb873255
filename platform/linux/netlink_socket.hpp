#pragma once
// One rtnetlink socket (libmnl): requests with acknowledgements, dumps and batches of requests.
// The socket belongs to the network namespace of the thread that opened it. Not safe for
// concurrent use; open one per thread or per call.

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/error.hpp"

struct mnl_socket;

namespace zq::platform {

class NetlinkSocket {
 public:
  // Opens and binds a NETLINK_ROUTE socket.
  static Result<NetlinkSocket> open();

  NetlinkSocket(NetlinkSocket&&) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&&) noexcept;
  ~NetlinkSocket();

  // Builds a message into a zeroed buffer: the callback fills type, flags and payload;
  // the socket sets the sequence number and NLM_F_REQUEST | NLM_F_ACK.
  using Builder = std::function<void(nlmsghdr*)>;

  // Sends one request and waits for its acknowledgement: 0 or the errno value.
  int request(const Builder& build);

  // Sends many requests, at most a socket buffer's worth at a time, and returns one status per
  // request in order.
  std::vector<int> batch(std::size_t count,
                         const std::function<void(std::size_t, nlmsghdr*)>& build);

  // Sends a dump (or get) request and calls `each` with every answer message until the end.
  Status dump(const Builder& build, const std::function<void(const nlmsghdr*)>& each);

 private:
  explicit NetlinkSocket(mnl_socket* socket);
  mnl_socket* socket_ = nullptr;
  std::uint32_t port_ = 0;
  std::uint32_t seq_ = 0;
  std::vector<char> buffer_;
};

}  // namespace zq::platform
