#include "rivlet/tcp_session.hpp"

#include "rivlet/log.hpp"
#include "rivlet/wire/packet.hpp"

namespace rivlet::detail {

namespace {

// Builds each reply of the block into a packet from the key's remote end to the application.
class DeviceSink final : public ReplySink {
 public:
  DeviceSink(StackShared& stack, const SessionKey& key) : stack_(stack), key_(key) {}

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
    const zq::MutableByteView buf = packet_scratch();
    const std::size_t need = wire::ip_header_len(key_.src.ip.is_v6()) + h.header_len() + r.payload.size();
    if (need > buf.size()) return;
    if (r.segment_size > 0) {
      const std::size_t n = wire::build_tcp_packet_for_offload(buf, key_.dst, key_.src, h, r.payload);
      stack_.write_segmented(buf.first(n), r.segment_size);
      return;
    }
    const std::size_t n = wire::build_tcp_packet(buf, key_.dst, key_.src, h, r.payload);
    stack_.write_packet(buf.first(n));
  }

  std::size_t payload_per_reply() const override { return stack_.payload_per_write(); }

 private:
  StackShared& stack_;
  const SessionKey& key_;
};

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
  lk.unlock();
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

void TcpSession::start() {
  locked([](Tcb& t, ReplySink& out, Instant now) {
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
    return first;
  }
  const unsigned events = tcb_.take_events();
  lk.unlock();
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
    t.detach();
    return 0;
  });
}

zq::Result<std::size_t> TcpSession::try_read(zq::MutableByteView buffer) {
  return locked([&](Tcb& t, ReplySink& out, Instant now) { return t.recv(buffer, now, out); });
}

zq::Result<std::size_t> TcpSession::try_write(zq::ByteView data) {
  return locked([&](Tcb& t, ReplySink& out, Instant now) { return t.send(data, now, out); });
}

bool TcpSession::try_shutdown() {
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
