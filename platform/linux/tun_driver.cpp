#include "platform/linux/tun_driver.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/netns_guard.hpp"
#include "platform/linux/tun_offload.hpp"
#include "platform/linux/tun_send_queue.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/log.hpp"

namespace zq::platform {
namespace {

constexpr std::string_view LOG_TARGET = "zq_platform::tun";

std::optional<Guid> parse_guid_alias(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  Guid g;
  for (std::size_t i = 0; i < 32; ++i) {
    char c = text[i];
    unsigned v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      return std::nullopt;
    std::uint64_t& half = i < 16 ? g.high : g.low;
    half = (half << 4) | v;
  }
  return g;
}

// Sets the device's transmit queue (the packets the kernel has routed into the adapter and the
// stack has not read yet) to ADAPTER_QUEUE_LENGTH packets. 0 or an errno value.
int set_queue_length(const char* name) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return errno;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_qlen = ADAPTER_QUEUE_LENGTH;
  return ::ioctl(sock.get(), SIOCSIFTXQLEN, &ifr) < 0 ? errno : 0;
}

class LinuxAdapter;

class LinuxSession final : public AdapterSession {
 public:
  LinuxSession(std::shared_ptr<LinuxAdapter> adapter, int tun_fd, UniqueFd shutdown)
      : adapter_(std::move(adapter)),
        tun_fd_(tun_fd),
        burst_(VNET_HDR_LEN + 65535),
        shutdown_(std::move(shutdown)) {}

  // Starts the writer threads (tun_send_queue.hpp); a failure fails the session's start.
  Status start_sending() {
    for (auto& writer : sending_) {
      auto queue = TunSendQueue::start(
          [fd = tun_fd_](const OffloadHeader& header, std::span<const std::uint8_t> packet) {
            return write_with(fd, header, packet);
          });
      if (!queue) return queue.error();
      writer = std::move(*queue);
    }
    return Status{};
  }

  Received try_receive(std::span<std::uint8_t> buffer) override {
    // Receives are one at a time (tun.hpp), so the burst read last is ours until taken apart.
    while (!splitter_.pending()) {
      ssize_t n = ::read(tun_fd_, burst_.data(), burst_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return {Receive::Empty, 0};
      if (n < 0) return {Receive::Failed, 0};
      (void)splitter_.load(std::span(burst_).first(static_cast<std::size_t>(n)));
    }
    acks_since_receive_.store(0, std::memory_order_relaxed);
    return {Receive::Packet, splitter_.next(buffer)};
  }

  bool wait() override {
    pollfd fds[2] = {{tun_fd_, POLLIN, 0}, {shutdown_.get(), POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      return true;
    }
  }

  void signal_shutdown() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shutdown_.get(), &one, sizeof one);
  }

  bool send(ByteView packet) override {
    // Every packet goes behind an offload header; an empty one asks for nothing.
    static constexpr OffloadHeader NO_OFFLOAD = {};
    return hand_over(NO_OFFLOAD, packet);
  }

  // The device was opened with offload headers, which the kernel reads on every write.
  bool can_segment() const override { return true; }

  bool send_segmented(ByteView packet, std::uint16_t segment_size) override {
    const auto header = segmentation_header(packet, segment_size);
    return header && hand_over(*header, packet);
  }

 private:
  // The first bare ACK after a receive is written at once: the sender's next burst, which it
  // sets off, is then usually there when the stack reads again. The ACKs that follow it before
  // the next receive (the stack answering many flows at once) wait for a writer thread, which
  // does the receiving side's work on them beside the stack.
  bool may_wait(ByteView packet) {
    return can_wait(packet) && acks_since_receive_.fetch_add(1, std::memory_order_relaxed) > 0;
  }

  bool hand_over(const OffloadHeader& header, ByteView packet) {
    return sending_[send_shard(packet, SEND_WRITERS)]->send(header, packet, may_wait(packet));
  }

  // False when the write failed (the device's queue full, the device going away): the packet
  // is lost, as a dropped packet on the wire, and the peers' TCP resends.
  static bool write_with(int fd, const OffloadHeader& header,
                         std::span<const std::uint8_t> packet) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      if (::writev(fd, parts, 2) >= 0) return true;
      if (errno != EINTR) return false;
    }
  }

  std::shared_ptr<LinuxAdapter> adapter_;  // keeps the device open
  int tun_fd_;
  std::vector<std::uint8_t> burst_;  // the last read: offload header and packet
  OffloadSplitter splitter_;
  std::atomic<unsigned> acks_since_receive_ = 0;
  UniqueFd shutdown_;
  // Last: their threads end before the rest goes.
  std::array<std::unique_ptr<TunSendQueue>, SEND_WRITERS> sending_;
};

class LinuxAdapter final : public Adapter, public std::enable_shared_from_this<LinuxAdapter> {
 public:
  LinuxAdapter(UniqueFd fd, std::string name, std::uint32_t ifindex, Guid guid)
      : fd_(std::move(fd)), name_(std::move(name)), ifindex_(ifindex), guid_(guid) {}

  std::uint32_t ifindex() const override { return ifindex_; }
  const std::string& name() const override { return name_; }
  Guid guid() const override { return guid_; }

  Result<std::shared_ptr<AdapterSession>> start_session() override {
    UniqueFd shutdown(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (shutdown.get() < 0) return os_error(errno);
    auto session =
        std::make_shared<LinuxSession>(shared_from_this(), fd_.get(), std::move(shutdown));
    if (auto started = session->start_sending(); !started) return started.error();
    return std::shared_ptr<AdapterSession>(std::move(session));
  }

 private:
  UniqueFd fd_;
  std::string name_;
  std::uint32_t ifindex_;
  Guid guid_;
};

class LinuxTunDriver final : public TunDriver {
 public:
  LinuxTunDriver(std::filesystem::path control, std::shared_ptr<RouteTable> routes)
      : control_(std::move(control)), routes_(std::move(routes)) {}

  Result<std::shared_ptr<Adapter>> create_adapter(std::string_view name,
                                                  const Guid& guid) override {
    if (auto allowed = check_namespace_allowed(); !allowed) return allowed.error();
    // Attaching to an existing persistent device would look like a success: refuse instead.
    if (::if_nametoindex(std::string(name).c_str()) != 0) return os_error(EEXIST);
    auto opened = attach(name);
    if (!opened) return opened.error();
    auto& [fd, ifindex] = *opened;
    if (int rc = routes_->set_alias(ifindex, to_hex(guid)); rc != 0) {
      zq::log::warn(LOG_TARGET, "adapter alias: {}", os_error_text(rc));
    }
    return std::shared_ptr<Adapter>(
        std::make_shared<LinuxAdapter>(std::move(fd), std::string(name), ifindex, guid));
  }

  Result<std::shared_ptr<Adapter>> open_adapter(std::string_view name) override {
    if (auto allowed = check_namespace_allowed(); !allowed) return allowed.error();
    const std::uint32_t existing = ::if_nametoindex(std::string(name).c_str());
    if (existing == 0) return os_error(ENODEV);
    auto opened = attach(name);
    if (!opened) return opened.error();
    auto& [fd, ifindex] = *opened;
    Guid guid;
    if (auto link = routes_->link(ifindex)) {
      if (auto parsed = parse_guid_alias(link->alias)) guid = *parsed;
    }
    return std::shared_ptr<Adapter>(
        std::make_shared<LinuxAdapter>(std::move(fd), std::string(name), ifindex, guid));
  }

 private:
  // Opens the control device and binds it to the TUN interface `name` (made when missing). The
  // packets carry an offload header (IFF_VNET_HDR) and TCP segmentation offload is asked for: the
  // kernel then hands over a sender's burst in one read rather than segment by segment, which
  // tun_offload cuts back into segments. Without the offload the header is there all the same.
  Result<std::pair<UniqueFd, std::uint32_t>> attach(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return os_error(EINVAL);
    UniqueFd fd(::open(control_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return os_error(errno);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return os_error(errno);
    if (::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
      zq::log::debug(LOG_TARGET, "adapter offload: {}", os_error_text(errno));
    }
    const std::uint32_t ifindex = ::if_nametoindex(ifr.ifr_name);
    if (ifindex == 0) return os_error(errno);
    if (int rc = set_queue_length(ifr.ifr_name); rc != 0) {
      zq::log::warn(LOG_TARGET, "adapter queue length: {}", os_error_text(rc));
    }
    return std::pair<UniqueFd, std::uint32_t>(std::move(fd), ifindex);
  }

  std::filesystem::path control_;
  std::shared_ptr<RouteTable> routes_;
};

}  // namespace

Result<std::shared_ptr<TunDriver>> load_tun_driver(const std::filesystem::path& control_device,
                                                   std::shared_ptr<RouteTable> routes) {
  int fd = ::open(control_device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return other_error(fmt::format("{}: {}", control_device.string(), os_error_text(errno)));
  }
  ::close(fd);
  return std::shared_ptr<TunDriver>(
      std::make_shared<LinuxTunDriver>(control_device, std::move(routes)));
}

}  // namespace zq::platform
