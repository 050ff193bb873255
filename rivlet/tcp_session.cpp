#include "rivlet/tcp_session.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "rivlet/log.hpp"
#include "rivlet/wire/packet.hpp"

namespace rivlet::detail {

namespace {

// Packets built under a session's lock wait here and go to the device once the lock is gone: a
// device write can carry the kernel's own work (taking our ACK and sending the peer's next burst),
// and the stream's reader must not wait for that. One per thread, reused; a nested user (a device
// that hands packets on in place) gets one of its own.
struct Outbox {
  struct Entry {
    std::size_t offset;
    std::size_t size;
    std::uint16_t segment_size;
  };
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
  std::size_t used = 0;
  std::vector<Entry> entries;
  bool busy = false;

  zq::MutableByteView room(std::size_t need) {
    if (used + need > capacity) {
      const std::size_t grown = std::max(capacity * 2, used + need);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      if (used > 0) std::memcpy(bigger.get(), bytes.get(), used);
      bytes = std::move(bigger);
      capacity = grown;
    }
    return {bytes.get() + used, need};
  }
  void clear() {
    used = 0;
    entries.clear();
  }
};

// Builds each reply of the block into a packet from the key's remote end to the application,
// held in the thread's outbox until flush().
class DeviceSink final : public ReplySink {
 public:
  DeviceSink(StackShared& stack, const SessionKey& key) : stack_(stack), key_(key) {
    thread_local Outbox shared;
    if (shared.busy) {
      own_ = std::make_unique<Outbox>();
      box_ = own_.get();
    } else {
      box_ = &shared;
      shared.busy = true;
    }
  }
  ~DeviceSink() {
    box_->clear();
    if (!own_) box_->busy = false;
  }
  DeviceSink(const DeviceSink&) = delete;
  DeviceSink& operator=(const DeviceSink&) = delete;

  void send(const Reply& r) override {
    wire::TcpHeader h;
    h.src_port = key_.dst.port;
    h.dst_port = key_.src.port;
    h.seq = r.seq;
    h.ack = r.ack;
    h.flags = r.flags;
    h.window = r.window;
    if (!r.mss_options.empty() && !h.set_mss_options(r.mss_options)) {
      ZQ_LOG_WARN(LOG_TCP, "{}: MSS options do not fit into a TCP header", key_);
    }
    const std::size_t need =
        wire::ip_header_len(key_.src.ip.is_v6()) + h.header_len() + r.payload.size();
    if (need > wire::MAX_PACKET) return;
    const zq::MutableByteView buf = box_->room(need);
    const std::size_t n =
        r.segment_size > 0
            ? wire::build_tcp_packet_for_offload(buf, key_.dst, key_.src, h, r.payload)
            : wire::build_tcp_packet(buf, key_.dst, key_.src, h, r.payload);
    box_->entries.push_back({box_->used, n, r.segment_size});
    box_->used += n;
  }

  std::size_t payload_per_reply() const override { return stack_.payload_per_write(); }

  bool pending() const { return !box_->entries.empty(); }

  // Writes what was built, in order.
  void flush() {
    for (const auto& e : box_->entries) {
      const zq::ByteView packet(box_->bytes.get() + e.offset, e.size);
      if (e.segment_size > 0) {
        stack_.write_segmented(packet, e.segment_size);
      } else {
        stack_.write_packet(packet);
      }
    }
    box_->clear();
  }

 private:
  StackShared& stack_;
  const SessionKey& key_;
  Outbox* box_;
  std::unique_ptr<Outbox> own_;
};

// Lets the session's lock go, then writes what was built under it. The output lock, taken before
// the session lock goes, keeps the session's packets in the order the block made them when
// several threads act on it.
void unlock_then_send(std::unique_lock<zq::rt::SpinMutex>& lk, std::mutex& out_mu,
                      DeviceSink& sink) {
  if (!sink.pending()) {
    lk.unlock();
    return;
  }
  std::lock_guard out(out_mu);
  lk.unlock();
  sink.flush();
}

}  // namespace

TcpSession::TcpSession(std::shared_ptr<StackShared> stack, const SessionKey& key,
                       const Segment& syn, std::uint32_t iss)
    : Session(key),
      stack_(std::move(stack)),
      tcb_(key, syn, iss, stack_->config.mtu, *stack_->config.tcp_config, stack_->clock->now()) {}

template <class Op>
auto TcpSession::locked(Op&& op) {
  unsigned events;
  bool closed;
  std::unique_lock lk(mu_);
  DeviceSink sink(*stack_, key());
  auto result = op(tcb_, sink, stack_->clock->now());
  events = tcb_.take_events();
  closed = tcb_.closed();
  reschedule_locked();
  unlock_then_send(lk, out_mu_, sink);
  after(events, closed);
  return result;
}

void TcpSession::after(unsigned events, bool closed) {
  if (events & tcb_events::READABLE) readable.notify();
  if (events & tcb_events::WRITABLE) writable.notify();
  if (events & tcb_events::CLOSED) ended.notify();
  if (closed && !removed_.exchange(true)) stack_->remove(key(), this);
}

void TcpSession::reschedule_locked() {
  const std::optional<Instant> at = tcb_.poll_at();
  if (!at || (scheduled_ && *scheduled_ <= *at)) return;
  scheduled_ = at;
  stack_->timers.schedule(*at, weak_from_this());
}

void TcpSession::start(std::uint64_t total) {
  locked([&](Tcb& t, ReplySink& out, Instant now) {
    ZQ_LOG_DEBUG(LOG_TCP,
                 "{} {}: local {{ seq: {}, ack: {} }} session begins, total TCP sessions: {}",
                 key(), to_string(t.state()), t.seq(), t.ack(), total);
    t.open(now, out);
    return 0;
  });
}

bool TcpSession::on_packet(const wire::ParsedPacket& p) {
  const Segment seg = Segment::from(p.tcp, p.payload);
  std::unique_lock lk(mu_);
  DeviceSink sink(*stack_, key());
  tcb_.on_segment(seg, stack_->clock->now(), sink, /*defer_ack=*/true);
  reschedule_locked();
  if (!tcb_.closed()) {
    // The ACK and the wake-ups wait for the end of the burst: one ACK and one wake-up of the
    // stream's tasks for all segments of this flow at hand.
    const bool first = !in_burst_;
    in_burst_ = true;
    unlock_then_send(lk, out_mu_, sink);
    return first;
  }
  const unsigned events = tcb_.take_events();
  unlock_then_send(lk, out_mu_, sink);
  after(events, true);
  return false;
}

void TcpSession::on_burst_end() {
  locked([&](Tcb& t, ReplySink& out, Instant) {
    in_burst_ = false;
    t.flush_ack(out);
    return 0;
  });
}

void TcpSession::on_timer(Instant now) {
  locked([&](Tcb& t, ReplySink& out, Instant) {
    // Only the entry for the earliest deadline acts; older ones were superseded.
    if (!scheduled_ || *scheduled_ > now) return 0;
    scheduled_.reset();
    t.on_timer(now, out);
    return 0;
  });
}

void TcpSession::on_stack_end() {
  locked([](Tcb& t, ReplySink&, Instant) {
    t.on_stack_end();
    return 0;
  });
}

zq::Result<std::size_t> TcpSession::try_read(zq::MutableByteView buffer) {
  return locked([&](Tcb& t, ReplySink& out, Instant now) { return t.recv(buffer, now, out); });
}

zq::Result<std::size_t> TcpSession::try_write(zq::ByteView data) {
  return locked([&](Tcb& t, ReplySink& out, Instant now) { return t.send(data, now, out); });
}

zq::Result<bool> TcpSession::try_shutdown() {
  return locked([](Tcb& t, ReplySink& out, Instant now) { return t.shutdown(now, out); });
}

void TcpSession::release() {
  locked([](Tcb& t, ReplySink& out, Instant now) {
    t.release(now, out);
    return 0;
  });
}

bool TcpSession::yields_to_syn() {
  const TcpState s = state();
  return s == TcpState::TimeWait || s == TcpState::Closed;
}

void TcpSession::detach_from_table() {
  locked([](Tcb& t, ReplySink&, Instant) {
    t.detach();
    return 0;
  });
  if (!removed_.exchange(true)) stack_->remove(key(), this);
}

TcpState TcpSession::state() {
  std::lock_guard lk(mu_);
  return tcb_.state();
}

}  // namespace rivlet::detail
