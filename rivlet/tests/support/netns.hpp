#pragma once
// Test-only kernel plumbing: a network namespace and a TUN device inside it, both removed when
// their owner goes (also when a test fails). Names carry the pid so parallel runs do not meet.
// Everything needs root; `available()` says whether this machine lets us make them.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "rivlet/device.hpp"

namespace rivlet::test {

struct CommandResult {
  int status = -1;  // exit code, or -1 when it could not run
  std::string output;
};

// Runs `command` through /bin/sh, collecting standard output (standard error goes along).
CommandResult run_command(const std::string& command);

// Why kernel tests cannot run here, or nothing when they can.
std::optional<std::string> kernel_tests_unavailable();

class NetNamespace {
 public:
  // Creates "rvt-<pid>-<n>".
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // "ip netns exec <name> <command>" with a time limit.
  CommandResult exec(const std::string& command, int timeout_seconds = 30) const;
  std::string exec_prefix() const;

 private:
  std::string name_;
  bool ok_ = false;
};

// A TUN device (IFF_TUN | IFF_NO_PI) moved into `ns` with the given addresses and routes, as an
// AdapterDevice over the descriptor. Closing the descriptor removes the device.
class TunDevice final : public AdapterDevice {
 public:
  // v4 like "10.77.0.2/24"; v6 like "fd77::2/64" (optional).
  TunDevice(boost::asio::io_context& ctx, const NetNamespace& ns, const std::string& v4,
            const std::string& v6, int mtu = 1500);
  ~TunDevice() override;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // Ends the stack's input (reads return 0).
  void close();
  // Largest TCP payload the kernel has sent us so far.
  std::size_t largest_tcp_payload() const { return largest_tcp_payload_.load(); }

  boost::asio::awaitable<std::size_t> read(zq::MutableByteView buffer) override;
  std::optional<std::size_t> try_read(zq::MutableByteView buffer) override;
  void write(zq::ByteView packet) override;

 private:
  void note(zq::ByteView packet);

  std::string name_;
  std::string error_;
  bool ok_ = false;
  int fd_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> desc_;
  std::mutex close_mu_;
  bool closed_ = false;
  std::atomic<std::size_t> largest_tcp_payload_{0};
};

}  // namespace rivlet::test
