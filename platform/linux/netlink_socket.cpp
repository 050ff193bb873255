#include "platform/linux/netlink_socket.hpp"

#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "platform/os_error.hpp"

namespace zq::platform {
namespace {

// Large enough for a full dump message and a batch of requests.
constexpr std::size_t BUFFER_SIZE = 64 * 1024;
// Room kept for one more request in a batch.
constexpr std::size_t MAX_REQUEST = 512;
// Requests sent before their acknowledgements are read: every acknowledgement takes close to
// 1 KiB of the socket's receive buffer, and the kernel drops (without a word) those that do not
// fit, so a batch must stay well inside it.
constexpr std::size_t MAX_IN_FLIGHT = 128;

using PendingRequests = std::unordered_map<std::uint32_t, std::size_t>;  // seq -> index

// Reads one acknowledgement for each pending request into its status (0 or an errno); a failed
// read gives every request still pending that read's error.
void collect_acks(mnl_socket* socket, std::vector<char>& buffer, PendingRequests& pending,
                  std::vector<int>& statuses) {
  while (!pending.empty()) {
    ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      for (auto& [seq, index] : pending) statuses[index] = err;
      return;
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_type != NLMSG_ERROR) continue;
      auto it = pending.find(nlh->nlmsg_seq);
      if (it == pending.end()) continue;
      const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      statuses[it->second] = -err->error;
      pending.erase(it);
    }
  }
}

}  // namespace

Result<NetlinkSocket> NetlinkSocket::open() {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (s == nullptr) return os_error(errno);
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    int err = errno;
    mnl_socket_close(s);
    return os_error(err);
  }
  // Acknowledgements carry only the header of the request they answer.
  int on = 1;
  mnl_socket_setsockopt(s, NETLINK_CAP_ACK, &on, sizeof on);
  return NetlinkSocket(s);
}

NetlinkSocket::NetlinkSocket(mnl_socket* socket)
    : socket_(socket), port_(mnl_socket_get_portid(socket)), buffer_(BUFFER_SIZE) {}

NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)),
      port_(other.port_),
      seq_(other.seq_),
      buffer_(std::move(other.buffer_)) {}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& other) noexcept {
  if (this != &other) {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = std::exchange(other.socket_, nullptr);
    port_ = other.port_;
    seq_ = other.seq_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

NetlinkSocket::~NetlinkSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

int NetlinkSocket::request(const Builder& build) {
  auto statuses = batch(1, [&](std::size_t, nlmsghdr* nlh) { build(nlh); });
  return statuses.front();
}

std::vector<int> NetlinkSocket::batch(std::size_t count,
                                      const std::function<void(std::size_t, nlmsghdr*)>& build) {
  std::vector<int> statuses(count, 0);
  std::size_t next = 0;
  while (next < count) {
    // Fill one send buffer with as many requests as fit.
    PendingRequests pending;
    std::size_t used = 0;
    while (next < count && used + MAX_REQUEST <= buffer_.size() && pending.size() < MAX_IN_FLIGHT) {
      std::memset(buffer_.data() + used, 0, MAX_REQUEST);
      nlmsghdr* nlh = mnl_nlmsg_put_header(buffer_.data() + used);
      build(next, nlh);
      nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
      nlh->nlmsg_seq = ++seq_;
      pending.emplace(nlh->nlmsg_seq, next);
      used += NLMSG_ALIGN(nlh->nlmsg_len);
      ++next;
    }
    if (mnl_socket_sendto(socket_, buffer_.data(), used) < 0) {
      int err = errno;
      for (auto& [seq, index] : pending) statuses[index] = err;
      continue;
    }
    collect_acks(socket_, buffer_, pending, statuses);
  }
  return statuses;
}

Status NetlinkSocket::dump(const Builder& build, const std::function<void(const nlmsghdr*)>& each) {
  std::memset(buffer_.data(), 0, MAX_REQUEST);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer_.data());
  build(nlh);
  nlh->nlmsg_flags |= NLM_F_REQUEST;
  nlh->nlmsg_seq = ++seq_;
  const std::uint32_t seq = nlh->nlmsg_seq;
  const bool is_dump = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return os_error(errno);

  struct Context {
    const std::function<void(const nlmsghdr*)>* each;
  } context{&each};
  auto callback = [](const nlmsghdr* message, void* data) -> int {
    (*static_cast<Context*>(data)->each)(message);
    return MNL_CB_OK;
  };
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    int rc = mnl_cb_run(buffer_.data(), n, seq, port_, callback, &context);
    if (rc == MNL_CB_STOP) return {};
    if (rc < 0) return os_error(errno);
    // The answer to a plain get is one message without NLMSG_DONE.
    if (!is_dump) return {};
  }
}

}  // namespace zq::platform
