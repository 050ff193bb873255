/*
 * Drives one TCP connection as a state machine: segments, timer calls and stream calls come in
 * with the current time, and segments go out through the ReplySink passed along. open() has to
 * come first, since segments are ignored in Listen. Sent data stays in tx_, whose first byte is
 * snd_una_, until it is acknowledged, so resends start at its front. Received data goes to rx_ in
 * order or waits in ooo_ behind a gap. poll_at() tells when on_timer() next has work, and events_
 * collects what readers and writers should look at again.
 */
#include "rivlet/tcb.hpp"

#include <algorithm>

#include "rivlet/error.hpp"
#include "rivlet/log.hpp"
#include "rivlet/wire/packet.hpp"

namespace rivlet {

namespace f = wire::tcp_flags;

namespace {

// Upper limit of the doubled waits, for resends as well as for window probes.
constexpr Duration MAX_BACKOFF = std::chrono::seconds(60);
// Unread bytes the reader may leave behind before the window starts to close.
constexpr std::size_t READER_BACKLOG = 65536;

// Largest payload that fits one packet: with 20-byte IP and TCP headers an MTU of 1500 gives 1460.
// An MTU no larger than the headers gives 0 instead of wrapping around, and send() then refuses
// data.
std::uint16_t mss_for(std::uint16_t mtu, bool v6) {
  const std::size_t overhead = wire::ip_header_len(v6) + wire::TCP_HEADER_LEN;
  return mtu > overhead ? static_cast<std::uint16_t>(mtu - overhead) : 0;
}

zq::Error reset_error() { return {zq::ErrorKind::ConnectionReset, "connection reset by peer"}; }
zq::Error idle_error() { return {zq::ErrorKind::TimedOut, "TCP session timed out"}; }

// The "local { seq: .., ack: .. }" part of the session's log lines.
struct Local {
  std::uint32_t seq;
  std::uint32_t ack;
};

// The tags some log lines carry as their third value.
constexpr std::string_view POLL_READ = "[poll_read]";
constexpr std::string_view POLL_WRITE = "[poll_write]";
constexpr std::string_view POLL_SHUTDOWN = "[poll_shutdown]";
constexpr std::string_view LAST_ACK_TASK = "[task_last_ack]";
constexpr std::string_view TIME_WAIT_TASK = "[task_wait_to_close]";

// An unset deadline is never due; one equal to `now` already is.
bool due(const std::optional<Instant>& deadline, Instant now) {
  return deadline && now >= *deadline;
}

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

// Takes the peer's SYN but sends nothing; open() does that. A SYN uses up one sequence number, so
// a SYN at 1000 makes rcv_nxt_ 1001. rcv_edge_ starts at the same place because no window has been
// offered yet.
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
  // The window is kept with the sequence and acknowledgement numbers of the segment it came from,
  // so that process_ack() can pass over windows from older segments.
  snd_wnd_ = syn.window;
  snd_wl1_ = syn.seq;
  snd_wl2_ = iss;
  touch(now);
}

}  // namespace rivlet

// A specialization of a fmt template cannot be declared inside rivlet, so the namespace is closed
// here and opened again. It has to come before the first log call that formats a Local.
template <>
struct fmt::formatter<rivlet::Local> : fmt::formatter<std::string_view> {
  auto format(const rivlet::Local& l, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "local {{ seq: {}, ack: {} }}", l.seq, l.ack);
  }
};

namespace rivlet {

// Entering Closed clears the deadlines and frees unacknowledged and out-of-order data, but leaves
// rx_, so that recv() can still hand out what arrived before the end. READABLE and WRITABLE are
// raised with CLOSED because both directions now have a final answer.
void Tcb::set_state(TcpState s) {
  if (s == state_) return;
  zq::log::trace(LOG_TCP, "{} {}: transitioned to {}", key_, to_string(state_), to_string(s));
  state_ = s;
  if (s == TcpState::Closed) {
    events_ |= tcb_events::CLOSED | tcb_events::READABLE | tcb_events::WRITABLE;
    rto_deadline_.reset();
    persist_deadline_.reset();
    upstream_deadline_.reset();
    time_wait_deadline_.reset();
    tx_.release();
    ooo_.clear();
    ooo_bytes_ = 0;
  }
}

// Limit for rx_ and ooo_ together: advertised_window() closes the window as they near it, and
// store_out_of_order() refuses data that would pass it.
std::size_t Tcb::receive_capacity() const {
  return static_cast<std::size_t>(config_->recv_buffer_size) + READER_BACKLOG;
}

// Takes the smaller of two limits. With a receive buffer of 20000, 5000 bytes in ooo_ and 80000
// unread in rx_, the first gives 15000; the capacity of 85536 less the 85000 held leaves 536, so
// 536 is offered.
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

// Builds one segment with the current acknowledgement and window and records what was offered. It
// leaves snd_nxt_ alone, so the same call serves first sends and resends; a caller that sends
// something new moves snd_nxt_ itself.
void Tcb::emit(ReplySink& out, std::uint16_t flags, std::uint32_t seq, zq::ByteView payload,
               std::span<const std::uint16_t> mss, std::uint16_t segment_size) {
  Reply r;
  r.seq = seq;
  r.ack = rcv_nxt_;
  r.flags = static_cast<std::uint16_t>(flags | f::ACK);
  r.window = advertised_window();
  r.mss_options = mss;
  r.payload = payload;
  // Set only when there is something to cut: 4000 bytes with a segment size of 1460 pass 1460 on,
  // 1000 bytes pass 0.
  r.segment_size = payload.size() > segment_size ? segment_size : 0;
  last_adv_wnd_ = r.window;
  ack_owed_ = false;  // every segment carries the acknowledgement
  // The edge only moves forward, since data the peer was once allowed to send must still be taken.
  // An offer of 500 at 1000 sets it to 1500; a later offer of 300 at 1100 reaches only 1400 and
  // changes nothing.
  if (seq_after(rcv_nxt_ + r.window, rcv_edge_)) rcv_edge_ = rcv_nxt_ + r.window;
  out.send(r);
}

// Uses iss_ and not snd_nxt_, so that it can be repeated for a resent SYN or a timer. In the
// second branch the option points at a local variable, so the sink has to be done with it when
// send() returns.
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
    zq::log::warn(LOG_TCP, "{} {}: Invalid TCP state, not in Listen state", key_,
                  to_string(state_));
    return;
  }
  zq::log::trace(LOG_TCP, "{} {}: {} session begins", key_, to_string(state_),
                 Local{snd_nxt_, rcv_nxt_});
  send_syn_ack(out);
  // Our SYN takes one sequence number too: with iss_ 500 the handshake completes on an
  // acknowledgement of exactly 501.
  snd_nxt_ = iss_ + 1;
  rto_deadline_ = now + rto_;
  set_state(TcpState::SynReceived);
  zq::log::trace(LOG_TCP, "{} {}: session now in {} state", key_, to_string(state_),
                 to_string(state_));
}

// Gives a label for the log and decides nothing. It compares against the state before the segment
// is processed, so on_segment() traces first.
std::string_view Tcb::segment_kind(const Segment& s) const {
  const std::size_t len = s.payload.size();
  if (seq_after(s.ack, snd_nxt_) || seq_before(s.ack, snd_una_)) return "Invalid";
  if (seq_after(s.ack, snd_una_)) return len > 0 ? "NewPacket" : "Ack";
  if (s.seq == rcv_nxt_ - 1) return len <= 1 ? "KeepAlive" : "NewPacket";
  if (len > 0) return "NewPacket";
  // Here s.ack equals snd_una_; if it also equals snd_nxt_, nothing is in flight and a repeated
  // acknowledgement cannot ask for a resend.
  if (s.window != snd_wnd_ || s.ack == snd_nxt_) return "WindowUpdate";
  // This segment would be the next duplicate acknowledgement in a row.
  return dup_acks_ + 1u >= config_->dup_ack_threshold ? "RetransmissionRequest" : "WindowUpdate";
}

void Tcb::trace_segment(const Segment& s) const {
  // Spares the classification and header summary for each segment when tracing is off.
  if (!zq::log::enabled(zq::log::Level::trace)) return;
  const std::string_view kind = segment_kind(s);
  zq::log::trace(LOG_TCB,
                 "received {{ ack = {:08X}, seq = {:08X}, window = {} }}, self {{ ack = {:08X}, "
                 "seq = {:08X}, send_window = {} }}, len = {}, {}",
                 s.ack, s.seq, s.window, rcv_nxt_, snd_nxt_, snd_wnd_, s.payload.size(), kind);
  wire::TcpHeader h;
  h.seq = s.seq;
  h.ack = s.ack;
  h.flags = s.flags;
  zq::log::trace(LOG_TCP, "{} {}: {} {}, {}, len = {}", key_, to_string(state_),
                 Local{snd_nxt_, rcv_nxt_}, h.summary(), kind, s.payload.size());
}

// Works in a fixed order: reset, SYN, handshake, acknowledgement, data, our own FIN. The
// acknowledgement goes before the data because it can change the state that process_data() goes
// by. With defer_ack, plain in-order data only sets ack_owed_, and the caller has to call
// flush_ack() later.
void Tcb::on_segment(const Segment& s, Instant now, ReplySink& out, bool defer_ack) {
  if (state_ == TcpState::Closed) {
    zq::log::debug(LOG_TCP, "{} {}: session finished, exiting task...", key_, to_string(state_));
    return;
  }
  if (state_ == TcpState::Listen) return;
  // Kept because process_ack() may move FinWait1 to FinWait2 before consume_peer_fin() runs, which
  // then words its log line by the earlier state.
  segment_state_ = state_;
  trace_segment(s);
  if (s.flags & f::RST) {
    // The local kernel is the only peer here; any reset ends the connection (RFC 9293 §3.10.7.4).
    zq::log::debug(LOG_TCP, "{} {}: reset by the peer", key_, to_string(state_));
    // recv() hands out rx_ before any error, so unread data is dropped to let the reader see the
    // reset at once.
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
  if (!(s.flags & f::ACK)) {
    if (state_ == TcpState::Established) {
      zq::log::trace(LOG_TCP, "{} {}: {}, {}, unnormal case, we do nothing here", key_,
                     to_string(state_), Local{snd_nxt_, rcv_nxt_}, segment_kind(s));
    } else if (state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2) {
      zq::log::trace(LOG_TCP, "{} {}: Some unnormal case, we do nothing here", key_,
                     to_string(state_));
    }
    return;
  }

  if (state_ == TcpState::SynReceived) {
    if (s.ack != snd_nxt_) return;  // does not acknowledge our SYN
    // Settling our SYN here means process_ack() below finds no new acknowledgement and does not
    // count the SYN as sent data.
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

  // An acknowledgement of something never sent discards the segment's data and FIN as well.
  if (!process_ack(s, now, out)) return;
  // process_ack() closes the connection when this was the last acknowledgement in LastAck.
  if (state_ == TcpState::Closed) return;
  // Both values are taken before process_data(), which may fill the gap and empty ooo_; afterwards
  // a filled gap would look like plain in-order data.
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
  // The acknowledgement may have emptied tx_ or opened the window, which are the two things a
  // requested FIN waits for.
  maybe_send_fin(now, out, /*on_ack=*/true);
}

// Sends the acknowledgement that on_segment() put off, unless a segment emitted in the meantime
// has carried it and cleared ack_owed_.
void Tcb::flush_ack(ReplySink& out) {
  if (!ack_owed_) return;
  ack_owed_ = false;
  if (state_ != TcpState::Closed) send_ack(out);
}

// Applies the acknowledgement and window of a segment. Returns false when the rest of the segment
// must be ignored.
bool Tcb::process_ack(const Segment& s, Instant now, ReplySink& out) {
  if (seq_after(s.ack, snd_nxt_)) {
    send_ack(out);  // acknowledges something never sent (RFC 9293 §3.10.7.4)
    return false;
  }
  if (seq_after(s.ack, snd_una_)) {
    // This may include our FIN, which has a sequence number but no byte in tx_: with 100 bytes and
    // a FIN in flight, a full acknowledgement counts 101 and consume() gets 100.
    const std::uint32_t acked = s.ack - snd_una_;
    tx_.consume(std::min<std::size_t>(acked, tx_.size()));
    snd_una_ = s.ack;
    dup_acks_ = 0;
    retx_count_ = 0;
    rto_ = config_->initial_rto;
    events_ |= tcb_events::WRITABLE;
    // recover_ is snd_nxt_ as it was when recovery began. With recover_ at 5000, an
    // acknowledgement of 3000 resends the segment at 3000, and one of 5000 ends the recovery.
    if (in_recovery_) {
      // A partial acknowledgement shows the next hole: fill it now (RFC 6582 §3.2 step 5).
      if (seq_before(snd_una_, recover_) && !tx_.empty())
        retransmit_front(out);
      else
        in_recovery_ = false;
    }
    // Progress starts the wait afresh for whatever is still unacknowledged, or stops the timer
    // when nothing is.
    rto_deadline_.reset();
    if (!tx_.empty() || fin_outstanding()) rto_deadline_ = now + rto_;
  } else if (s.ack == snd_una_ && s.payload.empty() && !(s.flags & f::FIN) &&
             s.window == snd_wnd_ && !tx_.empty()) {
    // Tested for equality so that one loss causes one resend: with a threshold of 3 the third
    // duplicate resends, and the fourth does not.
    if (++dup_acks_ == config_->dup_ack_threshold && !in_recovery_) {
      zq::log::debug(LOG_TCP, "{} {}: {}, {}, retransmission request, seq = {}, len = {}", key_,
                     to_string(state_), Local{snd_nxt_, rcv_nxt_}, "RetransmissionRequest",
                     snd_una_, std::min<std::size_t>(mss_, tx_.size()));
      in_recovery_ = true;
      recover_ = snd_nxt_;
      retransmit_front(out);
      rto_deadline_ = now + rto_;
    }
  }
  // Take the window only from segments not older than the last one used (RFC 9293 §3.10.7.4).
  if (seq_before(snd_wl1_, s.seq) || (snd_wl1_ == s.seq && seq_before_eq(snd_wl2_, s.ack))) {
    // send() works out its room from snd_wnd_, so a writer told to wait has to try again when the
    // window changes.
    if (s.window != snd_wnd_) events_ |= tcb_events::WRITABLE;
    snd_wnd_ = s.window;
    snd_wl1_ = s.seq;
    snd_wl2_ = s.ack;
    if (snd_wnd_ > 0) {
      persist_deadline_.reset();
      persist_backoff_ = config_->initial_rto;
    }
  }
  // The FIN occupies fin_seq_, so a FIN at 700 is acknowledged by 701. fin_seq_ is set only by
  // send_fin(), hence the test of fin_sent_ first.
  if (fin_sent_ && s.ack == fin_seq_ + 1) on_fin_acked(s, now);
  return true;
}

// Runs for each later segment that repeats the acknowledgement too; states that are past this step
// fall to the default and stay as they are.
void Tcb::on_fin_acked(const Segment& s, Instant now) {
  switch (state_) {
    case TcpState::FinWait1:
      // With the peer's FIN in the same segment, the next step goes on to TIME-WAIT.
      if (!(s.flags & f::FIN)) {
        zq::log::trace(LOG_TCP, "{} {}: Received ACK, transitioned to {}", key_, to_string(state_),
                       to_string(TcpState::FinWait2));
      }
      set_state(TcpState::FinWait2);
      break;
    case TcpState::Closing:
      set_state(TcpState::TimeWait);
      time_wait_deadline_ = now + config_->time_wait_timeout;
      break;
    case TcpState::LastAck:
      zq::log::trace(LOG_TCP, "{} {}: Received final ACK, transitioned to {}", key_,
                     to_string(state_), to_string(TcpState::Closed));
      set_state(TcpState::Closed);
      break;
    default: break;
  }
}

// Decides whether a segment that process_data() takes nothing from still needs an acknowledgement.
// Plain acknowledgements must not get one, or two ends could answer each other without end. With
// rcv_nxt_ at 1000, an empty segment at 999 is a probe and is answered; one at 1000 is not.
bool Tcb::answers_without_data(const Segment& s, Instant now) {
  const bool fin = (s.flags & f::FIN) != 0;
  // Keep-alive or zero-window probe: one below what we expect (RFC 1122 §4.2.3.6). It is
  // answered for as long as the peer is there, also once either side has closed.
  const bool keep_alive = s.payload.size() <= 1 && !fin && s.seq == rcv_nxt_ - 1;
  // A repeated FIN suggests that our acknowledgement was lost, so the wait begins again to be
  // there for another one.
  if (state_ == TcpState::TimeWait && fin) time_wait_deadline_ = now + config_->time_wait_timeout;
  if (!keep_alive && state_ == TcpState::FinWait2 && seq_before(s.seq, rcv_nxt_)) {
    zq::log::trace(LOG_TCP, "{} {}: Ignoring duplicate ACK, seq {}, expected {}", key_,
                   to_string(state_), s.seq, rcv_nxt_);
  }
  // After the peer's FIN, a resent FIN or stray data needs our ACK again as well.
  return keep_alive || (peer_closed_ && (fin || !s.payload.empty()));
}

// Returns true when the segment must be acknowledged. The payload is first trimmed to the range
// from rcv_nxt_ up to rcv_edge_; what is left goes to rx_ if it starts at rcv_nxt_, and to ooo_
// otherwise.
bool Tcb::process_data(const Segment& s, Instant now) {
  const std::size_t len = s.payload.size();
  const bool fin = (s.flags & f::FIN) != 0;
  const bool receiving = state_ == TcpState::Established || state_ == TcpState::FinWait1 ||
                         state_ == TcpState::FinWait2;
  if (!receiving || (len == 0 && !fin)) return answers_without_data(s, now);
  std::uint32_t seq = s.seq;
  zq::ByteView data = s.payload;
  // The FIN comes right after the data: a segment at 1000 with 200 bytes has its FIN at 1200.
  const std::uint32_t fin_at = s.seq + static_cast<std::uint32_t>(len);
  bool keep_fin = fin;
  // A segment with a FIN goes on even if its data is old, because the FIN itself may be new. A
  // one-byte keep-alive also ends here and gets its answer.
  if (len > 0 && seq_before_eq(fin_at, rcv_nxt_) && !fin) {
    zq::log::debug(LOG_TCB, "{}: Received packet seq {} < self ack {}, len = {}", to_string(state_),
                   s.seq, rcv_nxt_, len);
    return true;  // old duplicate
  }
  if (seq_before(seq, rcv_nxt_)) {
    // Cuts off what has been received before: with rcv_nxt_ at 1100, 300 bytes from 1000 lose
    // their first 100, and the other 200 are taken from 1100.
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
      const std::uint32_t before = rcv_nxt_;
      rx_.append(data);
      rcv_nxt_ += static_cast<std::uint32_t>(data.size());
      merge_out_of_order();
      events_ |= tcb_events::READABLE;
      zq::log::trace(LOG_TCP, "{} {}: {} {} receiving data, len = {}", key_, to_string(state_),
                     Local{snd_nxt_, rcv_nxt_},
                     state_ == TcpState::Established ? "normally" : "still", rcv_nxt_ - before);
    } else {
      store_out_of_order(seq, data);
    }
  }
  // A FIN behind a gap is only remembered. The segment that fills the gap brings rcv_nxt_ up to
  // it, and the next line then closes the peer's side.
  if (keep_fin && !peer_fin_seq_ && seq_after_eq(fin_at, rcv_nxt_)) peer_fin_seq_ = fin_at;
  if (peer_fin_seq_ && *peer_fin_seq_ == rcv_nxt_) consume_peer_fin(now);
  return true;
}

// Keeps one piece per starting number, the longer one when a start repeats. Pieces with different
// starts may overlap: merge_out_of_order() cuts the overlap, while ooo_bytes_ counts each piece in
// full. Data that would pass the capacity is dropped and has to come again.
void Tcb::store_out_of_order(std::uint32_t seq, zq::ByteView data) {
  auto it = ooo_.find(seq);
  const std::size_t old = it == ooo_.end() ? 0 : it->second.size();
  if (data.size() <= old) return;
  if (ooo_bytes_ - old + data.size() + rx_.size() > receive_capacity()) return;
  ooo_bytes_ = ooo_bytes_ - old + data.size();
  ooo_[seq] = zq::Bytes(data.begin(), data.end());
}

// Moves pieces to rx_ for as long as they touch or overlap rcv_nxt_. With rcv_nxt_ at 1300 and
// pieces 1200-1400 and 1400-1500, the first gives its last 100 bytes, the second all of its own,
// and rcv_nxt_ ends at 1500. A piece that lies wholly behind is just removed.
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
    // `bytes` refers into the map entry, so its size has to be read before the erase.
    ooo_bytes_ -= bytes.size();
    ooo_.erase(it);
  }
}

// Called once all data before the FIN is in. The FIN takes one sequence number, so the
// acknowledgement that follows covers it, and peer_closed_ lets recv() report the end once rx_ is
// empty.
void Tcb::consume_peer_fin(Instant now) {
  peer_fin_seq_.reset();
  rcv_nxt_ += 1;
  peer_closed_ = true;
  events_ |= tcb_events::READABLE;
  switch (state_) {
    case TcpState::Established:
      set_state(TcpState::CloseWait);
      // Our side was shut down first and still has unacknowledged data: from now on the wait for
      // it is limited. shutdown() sets the same limit when the peer closed first.
      if (fin_requested_ && !tx_.empty() && !upstream_deadline_) {
        zq::log::debug(LOG_TCP,
                       "{} {}: Waiting for upstream data to complete, inflight packets: {}", key_,
                       to_string(state_), tx_.size());
        upstream_deadline_ = now + config_->upstream_timeout;
      }
      break;
    // Still in FinWait1 means our FIN is not acknowledged yet, because process_ack() ran before
    // and would have moved on to FinWait2.
    case TcpState::FinWait1: set_state(TcpState::Closing); break;
    case TcpState::FinWait2:
      if (segment_state_ == TcpState::FinWait1) {
        zq::log::trace(LOG_TCP,
                       "{} {}: Final ACK|FIN received too early, transitioned to {} directly", key_,
                       to_string(TcpState::FinWait1), to_string(TcpState::TimeWait));
      } else {
        zq::log::trace(LOG_TCP, "{} {}: Received final ACK|FIN, transitioned to {}", key_,
                       to_string(state_), to_string(TcpState::TimeWait));
      }
      set_state(TcpState::TimeWait);
      time_wait_deadline_ = now + config_->time_wait_timeout;
      break;
    default: break;
  }
}

// Resends at most one segment from the front of tx_; snd_nxt_ does not move.
void Tcb::retransmit_front(ReplySink& out) {
  const std::size_t n = std::min<std::size_t>(mss_, tx_.size());
  if (n == 0) return;
  emit(out, f::PSH, snd_una_, tx_.view(0, n));
}

// Puts the FIN behind everything sent so far, even if data is still in flight: with snd_nxt_ at
// 900 the FIN takes 900 and snd_nxt_ becomes 901.
void Tcb::send_fin(Instant now, ReplySink& out) {
  fin_seq_ = snd_nxt_;
  emit(out, f::FIN, fin_seq_);
  snd_nxt_ += 1;
  fin_sent_ = true;
  // Resent on the retransmission timer like data, after the data still in flight.
  if (!rto_deadline_) rto_deadline_ = now + rto_;
  upstream_deadline_.reset();
  if (state_ == TcpState::Established) {
    set_state(TcpState::FinWait1);
  } else if (state_ == TcpState::CloseWait) {
    set_state(TcpState::LastAck);
  }
}

// Sends the FIN that shutdown() asked for as soon as tx_ is empty and the peer's window is open.
// It runs on the request and again after accepted segments, so a FIN held back here gets another
// chance. `on_ack` only chooses the log lines.
void Tcb::maybe_send_fin(Instant now, ReplySink& out, bool on_ack) {
  if (!fin_requested_ || fin_sent_ || !tx_.empty()) return;
  if (state_ != TcpState::Established && state_ != TcpState::CloseWait) return;
  if (snd_wnd_ == 0) {
    // A peer whose window is closed drops the FIN as it would drop data (RFC 9293 §3.8.6.1):
    // probe the window until it opens, then send.
    if (!persist_deadline_) persist_deadline_ = now + persist_backoff_;
    return;
  }
  const TcpState before = state_;
  if (on_ack && before == TcpState::CloseWait) {
    send_fin(now, out);
    zq::log::trace(LOG_TCP, "{} {}: Received ACK|FIN, transitioned to {}", key_, to_string(before),
                   to_string(state_));
    return;
  }
  zq::log::debug(LOG_TCP, "{} {}: {} actively send a farewell packet to the other side...", key_,
                 to_string(state_), POLL_SHUTDOWN);
  send_fin(now, out);
  zq::log::debug(LOG_TCP, "{} {}: {} now in {} state", key_, to_string(state_), POLL_SHUTDOWN,
                 to_string(state_));
}

// Calling this early is harmless, since each deadline is compared with `now`. The idle and
// TIME-WAIT ends close the connection and so return at once; the other three may fall due
// together.
void Tcb::on_timer(Instant now, ReplySink& out) {
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return;
  if (now >= idle_deadline_) {
    on_idle_timeout(out);
    return;
  }
  if (due(time_wait_deadline_, now)) {
    on_time_wait_end();
    return;
  }
  // If this gives up and closes the connection, set_state() has cleared the other deadlines and
  // the tests below find nothing due.
  if (due(rto_deadline_, now)) on_retransmission_timeout(now, out);
  if (due(persist_deadline_, now)) on_persist_timeout(now, out);
  if (due(upstream_deadline_, now)) on_upstream_timeout(now, out);
}

// Called by the timer and also by recv(), which may notice the passed deadline first. Unread data
// is dropped so that the next read reports the time-out.
void Tcb::on_idle_timeout(ReplySink& out) {
  zq::log::warn(LOG_TCP, "{} {}: {} {}, session timeout reached, closing forcefully...", key_,
                to_string(state_), POLL_READ, Local{snd_nxt_, rcv_nxt_});
  emit(out, f::RST, snd_nxt_);
  rx_.release();
  close_with(idle_error());
  zq::log::warn(LOG_TCP, "{} {}: {} {}, session notified to close", key_, to_string(state_),
                POLL_READ, Local{snd_nxt_, rcv_nxt_});
}

void Tcb::on_time_wait_end() {
  set_state(TcpState::Closed);
  zq::log::debug(LOG_TCP, "{} {}: {} session closed after {}", key_, to_string(state_),
                 TIME_WAIT_TASK, duration_debug(config_->time_wait_timeout));
}

// One timer serves the SYN|ACK, data and the FIN, and resends the earliest one unacknowledged. The
// wait doubles each time: starting from 1 s it goes on with 2, 4, 8, 16, 32 and then stays at 60.
void Tcb::on_retransmission_timeout(Instant now, ReplySink& out) {
  // tx_ is also empty during the handshake, as send() takes no data then, so the state has to tell
  // a lost SYN|ACK from a lost FIN.
  const bool fin_only = tx_.empty() && state_ != TcpState::SynReceived;
  if (fin_only && !fin_outstanding()) {
    rto_deadline_.reset();  // nothing left to resend
    return;
  }
  // With a limit of 3 the timer resends three times and gives up when it fires for the fourth. New
  // acknowledgements set the count back to 0.
  if (retx_count_ >= config_->max_retransmissions) {
    give_up(out);
    return;
  }
  ++retx_count_;
  rto_ = std::min(rto_ * 2, MAX_BACKOFF);
  if (state_ == TcpState::SynReceived) {
    zq::log::debug(LOG_TCP, "{} inflight packet retransmission timeout: {}, retransmit_count: {}",
                   key_, seq_debug(iss_), retx_count_);
    send_syn_ack(out);
  } else if (fin_only) {
    zq::log::debug(LOG_TCP, "{} {}: {} timer expired, resending ACK|FIN (retry {}/{})", key_,
                   to_string(state_), LAST_ACK_TASK, retx_count_, config_->max_retransmissions);
    emit(out, f::FIN, fin_seq_);  // a resent FIN keeps its own sequence number
  } else {
    zq::log::debug(LOG_TCP, "{} inflight packet retransmission timeout: {}, retransmit_count: {}",
                   key_, seq_debug(snd_una_), retx_count_);
    // Everything sent so far may be lost. Recovery lets each partial acknowledgement resend the
    // next segment in process_ack(), without waiting for this timer again.
    in_recovery_ = true;
    recover_ = snd_nxt_;
    dup_acks_ = 0;
    retransmit_front(out);
  }
  rto_deadline_ = now + rto_;
}

// A lone FIN left unanswered ends as ConnectionReset; unanswered data or an unanswered SYN|ACK
// ends as TimedOut.
void Tcb::give_up(ReplySink& out) {
  // The peer has stopped acknowledging. Giving data up would corrupt the stream, and a FIN
  // given up must not pass for a clean close: the connection is reset. The reset carries the
  // first sequence number the peer has not acknowledged, which is what it expects next.
  if (tx_.empty() && fin_outstanding()) {
    zq::log::warn(LOG_TCP, "{} {}: {} max retries reached, forcibly closing session", key_,
                  to_string(state_), LAST_ACK_TASK);
    emit(out, f::RST, snd_una_);
    rx_.release();
    close_with(reset_error());
    return;
  }
  zq::log::warn(LOG_TCB, "{} {}: Packet with seq {} reached max retransmit count, resetting", key_,
                to_string(state_), seq_debug(snd_una_));
  emit(out, f::RST, snd_una_);
  rx_.release();
  close_with(zq::Error(zq::ErrorKind::TimedOut, "TCP retransmissions exhausted"));
}

// Probes only while the window is closed and nothing is in flight; otherwise the retransmission
// timer already makes the peer answer. There is no count of tries, so a peer that keeps its window
// shut is probed until another event ends it.
void Tcb::on_persist_timeout(Instant now, ReplySink& out) {
  if (snd_wnd_ != 0 || !tx_.empty()) {
    persist_deadline_.reset();
    return;
  }
  // The number just below snd_nxt_ is one the peer has already received, so it replies with an
  // acknowledgement that carries its current window.
  emit(out, 0, snd_nxt_ - 1);  // asks the peer for its window
  persist_backoff_ = std::min(persist_backoff_ * 2, MAX_BACKOFF);
  persist_deadline_ = now + persist_backoff_;
}

// The peer has closed and did not acknowledge our last data in time, so the FIN goes out behind
// that data. tx_ is kept, and the retransmission timer goes on resending it.
void Tcb::on_upstream_timeout(Instant now, ReplySink& out) {
  upstream_deadline_.reset();
  if (state_ != TcpState::CloseWait || fin_sent_) return;
  zq::log::warn(LOG_TCP, "{} {}: Upstream timeout, forcing FIN", key_, to_string(state_));
  const TcpState before = state_;
  send_fin(now, out);
  zq::log::debug(LOG_TCP, "{} {}: Forced transition to {}", key_, to_string(before),
                 to_string(state_));
}

// The idle deadline always takes part, so an open connection always has a next time; a closed one
// has none and needs no more timer calls.
std::optional<Instant> Tcb::poll_at() const {
  if (state_ == TcpState::Closed) return std::nullopt;
  Instant at = idle_deadline_;
  for (const auto* d :
       {&rto_deadline_, &persist_deadline_, &upstream_deadline_, &time_wait_deadline_}) {
    if (*d && *d < at) at = **d;
  }
  return at;
}

// Takes as much of `data` as the window has room for, sends it at once and returns the count. A
// result of 0 means wait for WRITABLE and try again; empty input is refused with an error, so it
// cannot be mistaken for that.
zq::Result<std::size_t> Tcb::send(zq::ByteView data, Instant now, ReplySink& out) {
  touch(now);
  const bool handshake = state_ == TcpState::Listen || state_ == TcpState::SynReceived;
  if (handshake && !fin_requested_) return std::size_t{0};  // wait for the handshake
  const bool open = state_ == TcpState::Established || state_ == TcpState::CloseWait;
  if (!open || fin_requested_) return zq::Error(zq::ErrorKind::BrokenPipe, TCP_CONNECTION_CLOSED);
  if (data.empty() || mss_ == 0) return zq::invalid_input(EMPTY_PAYLOAD);
  const std::size_t window = std::min<std::size_t>(config_->send_buffer_size, snd_wnd_);
  const std::size_t in_flight = tx_.size();
  // A peer may shrink its window below what is in flight, which must give 0 and not wrap. With a
  // window of 8000 and 7000 in flight the room is 1000; for a larger write with an mss_ of 1460
  // that is too little, and the next test waits.
  const std::size_t room = window > in_flight ? window - in_flight : 0;
  std::size_t n = std::min(room, data.size());
  // With data outstanding, wait for room for a whole segment (RFC 9293 §3.8.6.2.1).
  if (n < data.size() && n < mss_ && in_flight > 0) n = 0;
  if (n == 0) {
    // With nothing in flight no acknowledgement is on its way to announce an open window, so the
    // probe timer has to ask for it.
    if (snd_wnd_ == 0 && in_flight == 0 && !persist_deadline_)
      persist_deadline_ = now + persist_backoff_;
    zq::log::trace(LOG_TCP,
                   "{} {}: {} current send window: {}, send buffer full: {}, waiting for the other "
                   "side to send ACK...",
                   key_, to_string(state_), POLL_WRITE, window, true);
    return std::size_t{0};
  }
  const std::size_t base = tx_.size();
  tx_.append(data.first(n));
  // A device that segments itself takes many segments in one write (one packet through the
  // adapter instead of one per segment); the segments on the wire are the same.
  const std::size_t per_reply = std::max<std::size_t>(mss_, out.payload_per_reply() / mss_ * mss_);
  // per_reply is a whole number of segments: with an mss_ of 1460 and 64000 bytes allowed it is 43
  // * 1460 = 62780, so only the end of the data can make a short segment. A sink that allows 0
  // gets one segment per reply.
  for (std::size_t off = 0; off < n;) {
    const std::size_t len = std::min(per_reply, n - off);
    emit(out, f::PSH, snd_nxt_, tx_.view(base + off, len), {}, mss_);
    snd_nxt_ += static_cast<std::uint32_t>(len);
    off += len;
  }
  // A running timer is left alone because it belongs to older data that is still unacknowledged.
  if (!rto_deadline_) rto_deadline_ = now + rto_;
  zq::log::trace(LOG_TCP, "{} {}: {} {} upstream data written to device, len = {}", key_,
                 to_string(state_), POLL_WRITE, Local{snd_nxt_, rcv_nxt_}, n);
  return n;
}

// Announces a window only after it has grown by a full segment; otherwise every small read would
// cost a packet. With 1000 announced last and an mss_ of 1460, that is from 2460 on. A peer that
// has closed has nothing more to send.
void Tcb::maybe_window_update(ReplySink& out) {
  if (state_ == TcpState::Closed || peer_closed_) return;
  const std::uint16_t w = advertised_window();
  if (w >= last_adv_wnd_ + std::uint32_t{mss_}) send_ack(out);
}

// Answers in a fixed order: waiting data, then the error, then 0 for the end of the stream, and
// WOULD_BLOCK while more may come.
zq::Result<std::size_t> Tcb::recv(zq::MutableByteView buf, Instant now, ReplySink& out) {
  // A read after the idle time-out fails even with data waiting.
  if (state_ != TcpState::Closed && now >= idle_deadline_) on_idle_timeout(out);
  touch(now);
  if (!rx_.empty()) {
    if (buf.empty()) return std::size_t{0};
    const std::size_t n = rx_.read(buf);
    maybe_window_update(out);
    return n;
  }
  if (reader_error_) {
    // The error is given out once. It is set only on closing, so the next read finds Closed and
    // returns 0; shutdown() still has its own copy in close_error_.
    zq::Error e = std::move(*reader_error_);
    reader_error_.reset();
    return e;
  }
  if (peer_closed_ || state_ == TcpState::Closed) return std::size_t{0};
  return WOULD_BLOCK;
}

// Returns false until the connection is Closed, so the caller has to ask again later. The first
// call sets fin_requested_, after which send() fails; repeated calls only report.
zq::Result<bool> Tcb::shutdown(Instant now, ReplySink& out) {
  zq::log::trace(LOG_TCP, "{} {}: {} seq = {}, ready = {}, shutdown {}", key_, to_string(state_),
                 POLL_SHUTDOWN, snd_nxt_, tx_.empty(),
                 state_ == TcpState::Closed ? "Ready"
                 : fin_requested_           ? "Pending"
                                            : "None");
  if (state_ == TcpState::Closed) {
    // Only a FIN the peer acknowledged ends our side cleanly.
    if (close_error_ && !fin_acknowledged()) return *close_error_;
    return true;
  }
  if (!fin_requested_) {
    fin_requested_ = true;
    if (state_ == TcpState::CloseWait && !tx_.empty() && !upstream_deadline_) {
      zq::log::debug(LOG_TCP, "{} {}: Waiting for upstream data to complete, inflight packets: {}",
                     key_, to_string(state_), tx_.size());
      upstream_deadline_ = now + config_->upstream_timeout;
    }
    maybe_send_fin(now, out, /*on_ack=*/false);
    if (!fin_sent_) {
      zq::log::debug(LOG_TCP, "{} {}: {} session is not in a valid state to send FIN, skipping...",
                     key_, to_string(state_), POLL_SHUTDOWN);
    }
  }
  return false;
}

// The stream has been let go. Unless both sides are already closing, the connection is aborted,
// also in FinWait1 and FinWait2, since nobody is left to read what the peer may still send.
void Tcb::release(Instant now, ReplySink& out) {
  (void)now;
  zq::log::trace(LOG_TCP, "{} {}: [drop] session dropping, ========================= ", key_,
                 to_string(state_));
  switch (state_) {
    case TcpState::Closed:
      zq::log::trace(LOG_TCP, "{} {}: [drop] task already finished, no need to wait exiting", key_,
                     to_string(state_));
      return;
    case TcpState::TimeWait:
    case TcpState::LastAck:
    case TcpState::Closing: return;  // already closing on both sides; the timers finish it
    default: abort(out);
  }
}

// Ends at once with a RST and drops unread data. No error is recorded, so a later recv() returns
// 0.
void Tcb::abort(ReplySink& out) {
  if (state_ == TcpState::Closed) return;
  emit(out, f::RST, snd_nxt_);
  rx_.release();
  close_with(std::nullopt);
}

// Closes without telling the peer: no RST is sent, and unlike in abort(), unread data stays
// readable.
void Tcb::detach() {
  if (state_ == TcpState::Closed) return;
  close_with(std::nullopt);
}

// Sends nothing, because the device is gone by now. rx_ is kept, so the reader gets what had
// arrived before it sees the error.
void Tcb::on_stack_end() {
  if (state_ == TcpState::Closed) return;
  zq::log::debug(LOG_TCP, "{} {}: session closed unexpectedly by pipe broken, exiting task", key_,
                 to_string(state_));
  close_with(zq::Error(zq::ErrorKind::BrokenPipe, CHANNEL_CLOSED));
  // An application that had ended its data sent all of it; otherwise its data is cut short, and
  // a clean end of the stream would pass that on as complete.
  if (peer_closed_) reader_error_.reset();
}

// Stores the error twice because recv() uses up reader_error_, while shutdown() may report
// close_error_ on every call. Both are set before set_state() raises the events that send callers
// to look.
void Tcb::close_with(std::optional<zq::Error> error) {
  close_error_ = error;
  reader_error_ = std::move(error);
  set_state(TcpState::Closed);
}

}  // namespace rivlet
