#include "rivlet/tcb.hpp"

#include <algorithm>

#include "rivlet/error.hpp"
#include "rivlet/log.hpp"
#include "rivlet/wire/packet.hpp"

namespace rivlet {

namespace f = wire::tcp_flags;

namespace {

constexpr Duration MAX_BACKOFF = std::chrono::seconds(60);
// Unread bytes the reader may leave behind before the window starts to close.
constexpr std::size_t READER_BACKLOG = 65536;

std::uint16_t mss_for(std::uint16_t mtu, bool v6) {
  const std::size_t overhead = wire::ip_header_len(v6) + wire::TCP_HEADER_LEN;
  return mtu > overhead ? static_cast<std::uint16_t>(mtu - overhead) : 0;
}

zq::Error reset_error() { return {zq::ErrorKind::ConnectionReset, "connection reset by peer"}; }

}  // namespace

std::string_view to_string(TcpState s) {
  switch (s) {
    case TcpState::Listen: return "Listen";
    case TcpState::SynReceived: return "SynReceived";
    case TcpState::Established: return "Established";
    case TcpState::FinWait1: return "FinWait1";
    case TcpState::FinWait2: return "FinWait2";
    case TcpState::TimeWait: return "TimeWait";
    case TcpState::CloseWait: return "CloseWait";
    case TcpState::LastAck: return "LastAck";
    case TcpState::Closed: return "Closed";
    case TcpState::Closing: return "Closing";
  }
  return "?";
}

Tcb::Tcb(const SessionKey& key, const Segment& syn, std::uint32_t iss, std::uint16_t mtu,
         const TcpConfig& config, Instant now)
    : key_(key),
      config_(&config),
      mtu_(mtu),
      mss_(mss_for(mtu, key.src.ip.is_v6())),
      iss_(iss),
      irs_(syn.seq),
      snd_una_(iss),
      snd_nxt_(iss),
      rcv_nxt_(syn.seq + 1),
      rcv_edge_(syn.seq + 1),
      rto_(config.initial_rto),
      persist_backoff_(config.initial_rto) {
  // Never send segments larger than the peer can take (RFC 9293 §3.7.1).
  if (syn.mss && *syn.mss > 0) mss_ = std::min(mss_, *syn.mss);
  snd_wnd_ = syn.window;
  snd_wl1_ = syn.seq;
  snd_wl2_ = iss;
  touch(now);
}

void Tcb::set_state(TcpState s) {
  if (s == state_) return;
  ZQ_LOG_TRACE(LOG_TCP, "{} {}: transitioned to {}", key_, to_string(state_), to_string(s));
  state_ = s;
  if (s == TcpState::Closed) {
    events_ |= tcb_events::CLOSED | tcb_events::READABLE | tcb_events::WRITABLE;
    rto_deadline_.reset();
    persist_deadline_.reset();
    fin_deadline_.reset();
    upstream_deadline_.reset();
    time_wait_deadline_.reset();
    tx_.release();
    ooo_.clear();
    ooo_bytes_ = 0;
  }
}

std::size_t Tcb::receive_capacity() const {
  return static_cast<std::size_t>(config_->recv_buffer_size) + READER_BACKLOG;
}

std::uint16_t Tcb::advertised_window() const {
  // The window offered while the reader keeps up: the receive buffer less what waits for a gap
  // to be filled, never below one MTU.
  const std::uint64_t base = config_->recv_buffer_size;
  const std::uint64_t w = base > ooo_bytes_ ? base - ooo_bytes_ : 0;
  const std::uint64_t offered = w <= 65535 ? std::max<std::uint64_t>(w, mtu_) : 65535;
  // A reader that falls behind closes it: nothing beyond what can be stored is offered.
  const std::size_t held = rx_.size() + ooo_bytes_;
  const std::size_t cap = receive_capacity();
  const std::uint64_t room = cap > held ? cap - held : 0;
  return static_cast<std::uint16_t>(std::min(offered, room));
}

void Tcb::emit(ReplySink& out, std::uint16_t flags, std::uint32_t seq, zq::ByteView payload,
               std::span<const std::uint16_t> mss, std::uint16_t segment_size) {
  Reply r;
  r.seq = seq;
  r.ack = rcv_nxt_;
  r.flags = static_cast<std::uint16_t>(flags | f::ACK);
  r.window = advertised_window();
  r.mss_options = mss;
  r.payload = payload;
  r.segment_size = payload.size() > segment_size ? segment_size : 0;
  last_adv_wnd_ = r.window;
  ack_owed_ = false;  // every segment carries the acknowledgement
  if (seq_after(rcv_nxt_ + r.window, rcv_edge_)) rcv_edge_ = rcv_nxt_ + r.window;
  out.send(r);
}

void Tcb::send_syn_ack(ReplySink& out) {
  if (config_->options) {
    emit(out, f::SYN, iss_, {}, *config_->options);
  } else {
    const std::uint16_t mss = mss_for(mtu_, key_.src.ip.is_v6());
    emit(out, f::SYN, iss_, {}, std::span<const std::uint16_t>(&mss, 1));
  }
}

void Tcb::open(Instant now, ReplySink& out) {
  if (state_ != TcpState::Listen) {
    ZQ_LOG_WARN(LOG_TCP, "{} {}: Invalid TCP state, not in Listen state", key_, to_string(state_));
    return;
  }
  ZQ_LOG_TRACE(LOG_TCP, "{} {}: local {{ seq: {}, ack: {} }} session begins", key_,
               to_string(state_), snd_nxt_, rcv_nxt_);
  send_syn_ack(out);
  snd_nxt_ = iss_ + 1;
  rto_deadline_ = now + rto_;
  set_state(TcpState::SynReceived);
}

void Tcb::on_segment(const Segment& s, Instant now, ReplySink& out, bool defer_ack) {
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return;
  ZQ_LOG_TRACE(
      LOG_TCB,
      "{} {}: received {{ ack = {:08X}, seq = {:08X}, window = {} }}, self {{ ack = {:08X}, "
      "seq = {:08X}, send_window = {} }}, len = {}",
      key_, to_string(state_), s.ack, s.seq, s.window, rcv_nxt_, snd_nxt_, snd_wnd_,
      s.payload.size());
  if (s.flags & f::RST) {
    // The local kernel is the only peer here; any reset ends the connection (RFC 9293 §3.10.7.4).
    ZQ_LOG_DEBUG(LOG_TCP, "{} {}: reset by the peer", key_, to_string(state_));
    rx_.release();
    close_with(reset_error());
    return;
  }
  if (s.flags & f::SYN) {
    if (state_ == TcpState::SynReceived && s.seq == irs_) {
      send_syn_ack(out);  // our SYN|ACK was lost: the peer asks again
    } else {
      send_ack(out);  // challenge ACK: a peer that lost this connection answers with RST
    }
    return;
  }
  if (!(s.flags & f::ACK)) return;

  if (state_ == TcpState::SynReceived) {
    if (s.ack != snd_nxt_) return;  // does not acknowledge our SYN
    snd_una_ = s.ack;
    snd_wnd_ = s.window;
    snd_wl1_ = s.seq;
    snd_wl2_ = s.ack;
    retx_count_ = 0;
    rto_ = config_->initial_rto;
    rto_deadline_.reset();
    set_state(TcpState::Established);
    events_ |= tcb_events::WRITABLE;
  }

  if (!process_ack(s, now, out)) return;
  if (state_ == TcpState::Closed) return;
  const std::uint32_t rcv_before = rcv_nxt_;
  const bool gap_before = !ooo_.empty();
  if (process_data(s, now)) {
    // Only plain in-order data may wait; duplicates, gaps, a filled gap and the peer's FIN are
    // answered at once (RFC 5681 §4.2).
    const bool in_order = rcv_nxt_ != rcv_before && !gap_before && ooo_.empty() && !peer_closed_;
    if (defer_ack && in_order) {
      ack_owed_ = true;
    } else {
      send_ack(out);
    }
  }
  maybe_send_fin(now, out);
}

void Tcb::flush_ack(ReplySink& out) {
  if (!ack_owed_) return;
  ack_owed_ = false;
  if (state_ != TcpState::Closed) send_ack(out);
}

bool Tcb::process_ack(const Segment& s, Instant now, ReplySink& out) {
  if (seq_after(s.ack, snd_nxt_)) {
    send_ack(out);  // acknowledges something never sent (RFC 9293 §3.10.7.4)
    return false;
  }
  if (seq_after(s.ack, snd_una_)) {
    const std::uint32_t acked = s.ack - snd_una_;
    tx_.consume(std::min<std::size_t>(acked, tx_.size()));
    snd_una_ = s.ack;
    dup_acks_ = 0;
    retx_count_ = 0;
    rto_ = config_->initial_rto;
    events_ |= tcb_events::WRITABLE;
    if (in_recovery_) {
      // A partial acknowledgement shows the next hole: fill it now (RFC 6582 §3.2 step 5).
      if (seq_before(snd_una_, recover_) && !tx_.empty())
        retransmit_front(out);
      else
        in_recovery_ = false;
    }
    rto_deadline_.reset();
    if (!tx_.empty()) rto_deadline_ = now + rto_;
  } else if (s.ack == snd_una_ && s.payload.empty() && !(s.flags & f::FIN) &&
             s.window == snd_wnd_ && !tx_.empty()) {
    if (++dup_acks_ == config_->dup_ack_threshold && !in_recovery_) {
      ZQ_LOG_DEBUG(LOG_TCP, "{} {}: retransmission request, seq = {}", key_, to_string(state_),
                   snd_una_);
      in_recovery_ = true;
      recover_ = snd_nxt_;
      retransmit_front(out);
      rto_deadline_ = now + rto_;
    }
  }
  // Take the window only from segments not older than the last one used (RFC 9293 §3.10.7.4).
  if (seq_before(snd_wl1_, s.seq) || (snd_wl1_ == s.seq && seq_before_eq(snd_wl2_, s.ack))) {
    if (s.window != snd_wnd_) events_ |= tcb_events::WRITABLE;
    snd_wnd_ = s.window;
    snd_wl1_ = s.seq;
    snd_wl2_ = s.ack;
    if (snd_wnd_ > 0) {
      persist_deadline_.reset();
      persist_backoff_ = config_->initial_rto;
    }
  }
  if (fin_sent_ && s.ack == fin_seq_ + 1) {
    fin_deadline_.reset();
    switch (state_) {
      case TcpState::FinWait1: set_state(TcpState::FinWait2); break;
      case TcpState::Closing:
        set_state(TcpState::TimeWait);
        time_wait_deadline_ = now + config_->time_wait_timeout;
        break;
      case TcpState::LastAck:
        ZQ_LOG_TRACE(LOG_TCP, "{} {}: Received final ACK, transitioned to {}", key_,
                     to_string(state_), to_string(TcpState::Closed));
        set_state(TcpState::Closed);
        break;
      default: break;
    }
  }
  return true;
}

bool Tcb::process_data(const Segment& s, Instant now) {
  const std::size_t len = s.payload.size();
  const bool fin = (s.flags & f::FIN) != 0;
  const bool receiving = state_ == TcpState::Established || state_ == TcpState::FinWait1 ||
                         state_ == TcpState::FinWait2;
  if (!receiving) {
    // After the peer's FIN: a resent FIN (or stray data) only needs our ACK again.
    if (state_ == TcpState::TimeWait && fin) time_wait_deadline_ = now + config_->time_wait_timeout;
    return len > 0 || fin;
  }
  if (len == 0 && !fin) {
    // Keep-alive or zero-window probe: one below what we expect (RFC 1122 §4.2.3.6).
    return s.seq == rcv_nxt_ - 1;
  }
  std::uint32_t seq = s.seq;
  zq::ByteView data = s.payload;
  const std::uint32_t fin_at = s.seq + static_cast<std::uint32_t>(len);
  bool keep_fin = fin;
  if (len > 0 && seq_before_eq(fin_at, rcv_nxt_) && !fin) return true;  // old duplicate
  if (seq_before(seq, rcv_nxt_)) {
    const std::uint32_t skip = rcv_nxt_ - seq;
    if (skip >= data.size()) {
      data = {};
    } else {
      data = data.subspan(skip);
    }
    seq = rcv_nxt_;
  }
  // Nothing beyond the offered window is kept; a FIN behind cut data must come again.
  if (!data.empty()) {
    if (!seq_before(seq, rcv_edge_)) {
      data = {};
      keep_fin = false;
    } else if (seq_after(seq + static_cast<std::uint32_t>(data.size()), rcv_edge_)) {
      data = data.first(rcv_edge_ - seq);
      keep_fin = false;
    }
  }
  if (!data.empty()) {
    if (seq == rcv_nxt_) {
      rx_.append(data);
      rcv_nxt_ += static_cast<std::uint32_t>(data.size());
      merge_out_of_order();
      events_ |= tcb_events::READABLE;
    } else {
      store_out_of_order(seq, data);
    }
  }
  if (keep_fin && !peer_fin_seq_ && seq_after_eq(fin_at, rcv_nxt_)) peer_fin_seq_ = fin_at;
  if (peer_fin_seq_ && *peer_fin_seq_ == rcv_nxt_) consume_peer_fin(now);
  return true;
}

void Tcb::store_out_of_order(std::uint32_t seq, zq::ByteView data) {
  auto it = ooo_.find(seq);
  const std::size_t old = it == ooo_.end() ? 0 : it->second.size();
  if (data.size() <= old) return;
  if (ooo_bytes_ - old + data.size() + rx_.size() > receive_capacity()) return;
  ooo_bytes_ = ooo_bytes_ - old + data.size();
  ooo_[seq] = zq::Bytes(data.begin(), data.end());
}

void Tcb::merge_out_of_order() {
  while (!ooo_.empty()) {
    auto it = ooo_.begin();
    const std::uint32_t start = it->first;
    if (seq_after(start, rcv_nxt_)) break;  // a gap remains
    const zq::Bytes& bytes = it->second;
    const std::uint32_t end = start + static_cast<std::uint32_t>(bytes.size());
    if (seq_after(end, rcv_nxt_)) {
      const std::size_t skip = rcv_nxt_ - start;
      rx_.append(zq::ByteView(bytes).subspan(skip));
      rcv_nxt_ = end;
    }
    ooo_bytes_ -= bytes.size();
    ooo_.erase(it);
  }
}

void Tcb::consume_peer_fin(Instant now) {
  peer_fin_seq_.reset();
  rcv_nxt_ += 1;
  peer_closed_ = true;
  events_ |= tcb_events::READABLE;
  switch (state_) {
    case TcpState::Established:
      set_state(TcpState::CloseWait);
      if (fin_requested_ && !tx_.empty() && !upstream_deadline_)
        upstream_deadline_ = now + config_->upstream_timeout;
      break;
    case TcpState::FinWait1: set_state(TcpState::Closing); break;
    case TcpState::FinWait2:
      ZQ_LOG_TRACE(LOG_TCP, "{} {}: Received final ACK|FIN, transitioned to {}", key_,
                   to_string(state_), to_string(TcpState::TimeWait));
      set_state(TcpState::TimeWait);
      time_wait_deadline_ = now + config_->time_wait_timeout;
      break;
    default: break;
  }
}

void Tcb::retransmit_front(ReplySink& out) {
  const std::size_t n = std::min<std::size_t>(mss_, tx_.size());
  if (n == 0) return;
  emit(out, f::PSH, snd_una_, tx_.view(0, n));
}

void Tcb::send_fin(Instant now, ReplySink& out) {
  fin_seq_ = snd_nxt_;
  emit(out, f::FIN, fin_seq_);
  snd_nxt_ += 1;
  fin_sent_ = true;
  fin_retries_ = 0;
  fin_deadline_ = now + config_->last_ack_interval;
  upstream_deadline_.reset();
  if (state_ == TcpState::Established) {
    set_state(TcpState::FinWait1);
  } else if (state_ == TcpState::CloseWait) {
    set_state(TcpState::LastAck);
  }
}

void Tcb::maybe_send_fin(Instant now, ReplySink& out) {
  if (!fin_requested_ || fin_sent_ || !tx_.empty()) return;
  if (state_ != TcpState::Established && state_ != TcpState::CloseWait) return;
  ZQ_LOG_DEBUG(LOG_TCP, "{} {}: actively send a farewell packet to the other side...", key_,
               to_string(state_));
  send_fin(now, out);
}

void Tcb::on_timer(Instant now, ReplySink& out) {
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return;
  if (now >= idle_deadline_) {
    ZQ_LOG_WARN(LOG_TCP, "{} {}: session timeout reached, closing forcefully...", key_,
                to_string(state_));
    emit(out, f::RST, snd_nxt_);
    rx_.release();
    close_with(zq::Error(zq::ErrorKind::TimedOut, "TCP session timed out"));
    return;
  }
  if (time_wait_deadline_ && now >= *time_wait_deadline_) {
    ZQ_LOG_DEBUG(LOG_TCP, "{} {}: session closed after TIME-WAIT", key_, to_string(state_));
    set_state(TcpState::Closed);
    return;
  }
  if (rto_deadline_ && now >= *rto_deadline_) {
    if (retx_count_ >= config_->max_retransmissions) {
      // The peer has stopped acknowledging: giving the data up would corrupt the stream.
      ZQ_LOG_WARN(LOG_TCB, "{} {}: segment {} reached max retransmit count, resetting", key_,
                  to_string(state_), seq_debug(snd_una_));
      emit(out, f::RST, snd_nxt_);
      rx_.release();
      close_with(zq::Error(zq::ErrorKind::TimedOut, "TCP retransmissions exhausted"));
      return;
    }
    ++retx_count_;
    rto_ = std::min(rto_ * 2, MAX_BACKOFF);
    ZQ_LOG_DEBUG(LOG_TCP, "{} inflight packet retransmission timeout: {}, retransmit_count: {}",
                 key_, seq_debug(snd_una_), retx_count_);
    if (state_ == TcpState::SynReceived) {
      send_syn_ack(out);
    } else {
      in_recovery_ = true;
      recover_ = snd_nxt_;
      dup_acks_ = 0;
      retransmit_front(out);
    }
    rto_deadline_ = now + rto_;
  }
  if (persist_deadline_ && now >= *persist_deadline_) {
    if (snd_wnd_ == 0 && tx_.empty()) {
      emit(out, 0, snd_nxt_ - 1);  // asks the peer for its window
      persist_backoff_ = std::min(persist_backoff_ * 2, MAX_BACKOFF);
      persist_deadline_ = now + persist_backoff_;
    } else {
      persist_deadline_.reset();
    }
  }
  if (upstream_deadline_ && now >= *upstream_deadline_) {
    upstream_deadline_.reset();
    if (state_ == TcpState::CloseWait && !fin_sent_) {
      ZQ_LOG_WARN(LOG_TCP, "{} {}: Upstream timeout, forcing FIN", key_, to_string(state_));
      send_fin(now, out);
    }
  }
  if (fin_deadline_ && now >= *fin_deadline_) {
    ++fin_retries_;
    ZQ_LOG_DEBUG(LOG_TCP, "{} {}: timer expired, resending ACK|FIN (retry {}/{})", key_,
                 to_string(state_), fin_retries_, config_->last_ack_max_retries);
    emit(out, f::FIN, fin_seq_);  // a resent FIN keeps its own sequence number
    fin_deadline_ = now + config_->last_ack_interval;
    if (fin_retries_ >= config_->last_ack_max_retries) {
      ZQ_LOG_WARN(LOG_TCP, "{} {}: max retries reached, forcibly closing session", key_,
                  to_string(state_));
      set_state(TcpState::Closed);
    }
  }
}

std::optional<Instant> Tcb::poll_at() const {
  if (state_ == TcpState::Closed) return std::nullopt;
  Instant at = idle_deadline_;
  for (const auto* d : {&rto_deadline_, &persist_deadline_, &fin_deadline_, &upstream_deadline_,
                        &time_wait_deadline_}) {
    if (*d && *d < at) at = **d;
  }
  return at;
}

zq::Result<std::size_t> Tcb::send(zq::ByteView data, Instant now, ReplySink& out) {
  touch(now);
  const bool handshake = state_ == TcpState::Listen || state_ == TcpState::SynReceived;
  if (handshake && !fin_requested_) return std::size_t{0};  // wait for the handshake
  const bool open = state_ == TcpState::Established || state_ == TcpState::CloseWait;
  if (!open || fin_requested_) return zq::Error(zq::ErrorKind::BrokenPipe, TCP_CONNECTION_CLOSED);
  if (data.empty() || mss_ == 0) return zq::invalid_input(EMPTY_PAYLOAD);
  const std::size_t window = std::min<std::size_t>(config_->send_buffer_size, snd_wnd_);
  const std::size_t in_flight = tx_.size();
  const std::size_t room = window > in_flight ? window - in_flight : 0;
  std::size_t n = std::min(room, data.size());
  // With data outstanding, wait for room for a whole segment (RFC 9293 §3.8.6.2.1).
  if (n < data.size() && n < mss_ && in_flight > 0) n = 0;
  if (n == 0) {
    if (snd_wnd_ == 0 && in_flight == 0 && !persist_deadline_)
      persist_deadline_ = now + persist_backoff_;
    ZQ_LOG_TRACE(LOG_TCP, "{} {}: waiting for the other side to send ACK... send window: {}", key_,
                 to_string(state_), window);
    return std::size_t{0};
  }
  const std::size_t base = tx_.size();
  tx_.append(data.first(n));
  // A device that segments itself takes many segments in one write (one packet through the
  // adapter instead of one per segment); the segments on the wire are the same.
  const std::size_t per_reply = std::max<std::size_t>(mss_, out.payload_per_reply() / mss_ * mss_);
  for (std::size_t off = 0; off < n;) {
    const std::size_t len = std::min(per_reply, n - off);
    emit(out, f::PSH, snd_nxt_, tx_.view(base + off, len), {}, mss_);
    snd_nxt_ += static_cast<std::uint32_t>(len);
    off += len;
  }
  if (!rto_deadline_) rto_deadline_ = now + rto_;
  return n;
}

void Tcb::maybe_window_update(ReplySink& out) {
  if (state_ == TcpState::Closed || peer_closed_) return;
  const std::uint16_t w = advertised_window();
  if (w >= last_adv_wnd_ + std::uint32_t{mss_}) send_ack(out);
}

zq::Result<std::size_t> Tcb::recv(zq::MutableByteView buf, Instant now, ReplySink& out) {
  if (state_ != TcpState::Closed && now >= idle_deadline_) {
    ZQ_LOG_WARN(LOG_TCP, "{} {}: [poll_read] session timeout reached, closing forcefully...", key_,
                to_string(state_));
    emit(out, f::RST, snd_nxt_);
    rx_.release();
    close_with(zq::Error(zq::ErrorKind::TimedOut, "TCP session timed out"));
  }
  if (reader_error_) {
    zq::Error e = std::move(*reader_error_);
    reader_error_.reset();
    return e;
  }
  touch(now);
  if (!rx_.empty()) {
    if (buf.empty()) return std::size_t{0};
    const std::size_t n = rx_.read(buf);
    maybe_window_update(out);
    return n;
  }
  if (peer_closed_ || state_ == TcpState::Closed) return std::size_t{0};
  return WOULD_BLOCK;
}

bool Tcb::shutdown(Instant now, ReplySink& out) {
  if (state_ == TcpState::Closed) return true;
  if (!fin_requested_) {
    fin_requested_ = true;
    if (state_ == TcpState::CloseWait && !tx_.empty() && !upstream_deadline_)
      upstream_deadline_ = now + config_->upstream_timeout;
    maybe_send_fin(now, out);
  }
  return state_ == TcpState::Closed;
}

void Tcb::release(Instant now, ReplySink& out) {
  (void)now;
  switch (state_) {
    case TcpState::Closed:
    case TcpState::TimeWait:
    case TcpState::LastAck:
    case TcpState::Closing: return;  // already closing on both sides; the timers finish it
    default: abort(out);
  }
}

void Tcb::abort(ReplySink& out) {
  if (state_ == TcpState::Closed) return;
  emit(out, f::RST, snd_nxt_);
  rx_.release();
  close_with(std::nullopt);
}

void Tcb::detach() {
  if (state_ == TcpState::Closed) return;
  close_with(std::nullopt);
}

void Tcb::close_with(std::optional<zq::Error> reader_error) {
  reader_error_ = std::move(reader_error);
  set_state(TcpState::Closed);
}

}  // namespace rivlet
