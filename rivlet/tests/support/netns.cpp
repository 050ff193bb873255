/*
 * Sets up kernel networking for tests by handing `ip` command lines to a shell and by opening the
 * TUN control device directly. A NetNamespace has to exist before a TunDevice is built, because
 * the constructor moves the new interface into it and configures it through the namespace's exec
 * prefix. Setup failures are not thrown: ok_ stays false and the caller has to check it. Packets
 * then pass both ways through one descriptor, and both read paths feed note(), which tracks the
 * largest TCP payload seen.
 */
#include "rivlet/tests/support/netns.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rivlet/wire/packet.hpp"

namespace rivlet::test {

namespace {
std::atomic<int> counter{0};
}

CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  // A shell killed by a signal reports -1, the same value as when popen() failed.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::optional<std::string> kernel_tests_unavailable() {
  if (::geteuid() != 0) return "needs root";
  const int fd = ::open("/dev/net/tun", O_RDWR);
  if (fd < 0) return "no /dev/net/tun";
  ::close(fd);
  if (run_command("ip netns list").status != 0) return "no ip netns";
  return std::nullopt;
}

NetNamespace::NetNamespace() : name_(fmt::format("rvt-{}-{}", ::getpid(), counter++)) {
  ok_ = run_command("ip netns add " + name_).status == 0;
  // Loopback starts out down in a new namespace.
  if (ok_) run_command(exec_prefix() + "ip link set lo up");
}

NetNamespace::~NetNamespace() {
  if (ok_) run_command("ip netns delete " + name_);
}

std::string NetNamespace::exec_prefix() const { return "ip netns exec " + name_ + " "; }

CommandResult NetNamespace::exec(const std::string& command, int timeout_seconds) const {
  return run_command(
      fmt::format("timeout {} ip netns exec {} {}", timeout_seconds, name_, command));
}

// The name has to fit 15 characters: "rvt", up to five pid digits and "x" take 9, leaving 6 for
// the counter.
TunDevice::TunDevice(boost::asio::io_context& ctx, const NetNamespace& ns, const std::string& v4,
                     const std::string& v6, int mtu)
    : name_(fmt::format("rvt{}x{}", ::getpid() % 100000, counter++)) {
  fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = "open /dev/net/tun failed";
    return;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) {
    error_ = std::string("TUNSETIFF failed: ") + std::strerror(errno);
    return;
  }
  const std::string pre = ns.exec_prefix();
  // The move comes first, since changing namespace takes the link down and drops its addresses.
  // `nodad` makes the IPv6 address usable at once instead of after duplicate address detection.
  const std::string steps[] = {
      fmt::format("ip link set {} netns {}", name_, ns.name()),
      fmt::format("{}ip link set {} mtu {} up", pre, name_, mtu),
      fmt::format("{}ip addr add {} dev {}", pre, v4, name_),
      v6.empty() ? std::string() : fmt::format("{}ip addr add {} dev {} nodad", pre, v6, name_),
  };
  for (const auto& s : steps) {
    if (s.empty()) continue;
    auto r = run_command(s);
    if (r.status != 0) {
      error_ = s + ": " + r.output;
      return;
    }
  }
  // From here desc_ owns fd_. After an earlier return it is empty, and the destructor closes the
  // raw descriptor instead.
  desc_.emplace(ctx, fd_);
  ok_ = true;
}

TunDevice::~TunDevice() {
  close();
  if (desc_) {
    boost::system::error_code ec;
    desc_->close(ec);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
}

void TunDevice::close() {
  std::lock_guard lk(close_mu_);
  closed_ = true;
  if (desc_) {
    boost::system::error_code ec;
    // A pending read completes with an error and so returns 0.
    desc_->cancel(ec);
  }
}

boost::asio::awaitable<std::size_t> TunDevice::read(zq::MutableByteView buffer) {
  for (;;) {
    {
      std::lock_guard lk(close_mu_);
      if (closed_ || !desc_) co_return 0;
    }
    auto [ec, n] =
        co_await desc_->async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::interrupted || ec == boost::asio::error::would_block) continue;
    if (ec || n == 0) co_return 0;
    note(buffer.first(n));
    co_return n;
  }
}

std::optional<std::size_t> TunDevice::try_read(zq::MutableByteView buffer) {
  // The descriptor is non-blocking, so an empty queue gives -1 here and nullopt to the caller.
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n <= 0) return std::nullopt;
  note(buffer.first(static_cast<std::size_t>(n)));
  return static_cast<std::size_t>(n);
}

void TunDevice::write(zq::ByteView packet) {
  // A full queue drops the packet, as an adapter's send ring would.
  (void)!::write(fd_, packet.data(), packet.size());
}

void TunDevice::note(zq::ByteView packet) {
  auto p = wire::parse_packet(packet);
  if (!p || p->transport != wire::Transport::Tcp) return;
  std::size_t cur = largest_tcp_payload_.load();
  // A failed exchange reloads cur, so the loop ends once another thread has stored a payload at
  // least as large.
  while (p->payload.size() > cur &&
         !largest_tcp_payload_.compare_exchange_weak(cur, p->payload.size())) {
  }
}

}  // namespace rivlet::test
