#pragma once
// One TCP session: the control block behind its lock, the wake-ups of its stream, and the glue
// that turns the block's replies into packets on the device. Internal to the stack.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "rivlet/stack_shared.hpp"
#include "rivlet/tcb.hpp"
#include "runtime/notify.hpp"
#include "runtime/spin_mutex.hpp"

namespace rivlet::detail {

class TcpSession final : public Session, public std::enable_shared_from_this<TcpSession> {
 public:
  TcpSession(std::shared_ptr<StackShared> stack, const SessionKey& key, const Segment& syn,
             std::uint32_t iss);

  // Answers the SYN; `total` is the count of live TCP sessions with this one.
  void start(std::uint64_t total);

  bool on_packet(const wire::ParsedPacket& packet) override;
  void on_burst_end() override;
  void on_timer(Instant now) override;
  void on_stack_end() override;
  bool yields_to_syn() override;

  // The stream's calls, without waiting; see Tcb for the results.
  zq::Result<std::size_t> try_read(zq::MutableByteView buffer);
  zq::Result<std::size_t> try_write(zq::ByteView data);
  zq::Result<bool> try_shutdown();
  void release();
  TcpState state();
  // Leaves the session table now (its key is wanted by a new connection).
  void detach_from_table();

  zq::rt::Notify readable;
  zq::rt::Notify writable;
  zq::rt::Notify ended;

 private:
  // Runs `op(tcb, sink, now)` under the lock, then wakes waiters, re-arms the timer and leaves
  // the session table once closed.
  template <class Op>
  auto locked(Op&& op);
  void after(unsigned events, bool closed);
  void reschedule_locked();

  std::shared_ptr<StackShared> stack_;
  // The device loop (for every segment), the stack's timers and the stream's reader and writer
  // take it for short sections, often at the same moment.
  zq::rt::SpinMutex mu_;
  std::mutex out_mu_;  // held while packets built under mu_ are written; taken under mu_
  Tcb tcb_;            // guarded by mu_
  std::optional<Instant> scheduled_;  // earliest entry queued with the timers; guarded by mu_
  bool in_burst_ = false;             // on_burst_end() is due; guarded by mu_
  std::atomic<bool> removed_{false};
};

}  // namespace rivlet::detail
