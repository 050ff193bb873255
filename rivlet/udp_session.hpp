#pragma once
// One UDP flow's session: its queue of datagrams from the application and its idle deadline.
// Internal to the stack.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "rivlet/stack_shared.hpp"
#include "runtime/notify.hpp"

namespace rivlet::detail {

class UdpSession final : public Session, public std::enable_shared_from_this<UdpSession> {
 public:
  // Datagrams kept for a reader that falls behind.
  static constexpr std::size_t MAX_QUEUED = 256;
  static constexpr std::size_t MAX_QUEUED_BYTES = 1 << 20;

  UdpSession(std::shared_ptr<StackShared> stack, const SessionKey& key, zq::ByteView first);

  bool on_packet(const wire::ParsedPacket& packet) override;
  void on_timer(Instant) override {}
  void on_stack_end() override;

  struct ReadAttempt {
    std::optional<zq::Result<std::size_t>> result;  // none: wait until `deadline` or a wake-up
    Instant deadline;
  };
  ReadAttempt try_read(zq::MutableByteView buffer);
  zq::Result<std::size_t> write(zq::ByteView datagram);
  void release();

  zq::rt::Notify readable;
  StackShared& stack() { return *stack_; }

 private:
  std::shared_ptr<StackShared> stack_;
  std::mutex mu_;
  std::optional<zq::Bytes> first_;  // guarded by mu_
  std::deque<zq::Bytes> queue_;     // guarded by mu_
  std::size_t queued_bytes_ = 0;    // guarded by mu_
  bool ended_ = false;              // guarded by mu_
  Instant deadline_;                // guarded by mu_
  std::atomic<bool> removed_{false};
};

}  // namespace rivlet::detail
