#pragma once
// The control block of one TCP connection that the stack terminates for the remote host: a state
// machine without I/O. Segments, calls of the stream and "now" go in; reply segments (through a
// sink), wake-ups and the next deadline come out. The caller serialises all calls.
//
// Read first: RFC 9293 (TCP: states §3.3.2, segment arrival §3.10.7), RFC 6298 (retransmission
// timer), RFC 5681 §3.2 and RFC 6582 (fast retransmit, partial acknowledgements), RFC 1122
// §4.2.2.17 (zero-window probes), RFC 5961 §4 (challenge ACK for a SYN on a live connection).
//
// Departures from a general-purpose TCP, chosen for a peer that is the local kernel behind a
// virtual adapter: no congestion control, no window scaling, no SACK, no RTT estimation (a fixed
// initial RTO that doubles per resend). The reader's backlog is bounded: once the application
// leaves about 64 KiB unread, the advertised window closes. Our FIN is retransmitted like data
// (same timer, back-off and limit) and waits, like data, while the peer's window is closed; a
// connection whose retransmissions are exhausted is reset, never closed as if all went well.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "rivlet/byte_queue.hpp"
#include "rivlet/config.hpp"
#include "rivlet/seq.hpp"
#include "rivlet/session_key.hpp"
#include "rivlet/wire/tcp.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace rivlet {

enum class TcpState : std::uint8_t {
  Listen = 0,
  SynReceived = 1,
  Established = 2,
  FinWait1 = 3,
  FinWait2 = 4,
  TimeWait = 5,
  CloseWait = 6,
  LastAck = 7,
  Closed = 8,
  Closing = 9,  // both sides sent FIN at once; ours is not yet acknowledged
};
std::string_view to_string(TcpState s);

// One incoming segment.
struct Segment {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint16_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;
  zq::ByteView payload;

  static Segment from(const wire::TcpHeader& h, zq::ByteView payload) {
    return {h.seq, h.ack, h.flags, h.window, h.mss(), payload};
  }
};

// One segment to send; the sink builds the packet (addresses and ports come from the key).
struct Reply {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint16_t flags = 0;
  std::uint16_t window = 0;
  std::span<const std::uint16_t> mss_options;
  zq::ByteView payload;
  // Non-zero when the payload is longer than one segment: the device cuts it into segments of
  // this many bytes (segmentation offload), each with its own sequence number.
  std::uint16_t segment_size = 0;
};

class ReplySink {
 public:
  virtual void send(const Reply& reply) = 0;
  // The most payload one reply may carry when the sink's device cuts long payloads into
  // segments itself (Reply::segment_size); 0 when every segment needs a reply of its own.
  virtual std::size_t payload_per_reply() const { return 0; }

 protected:
  ~ReplySink() = default;
};

namespace tcb_events {
inline constexpr unsigned READABLE = 1;  // data, end of stream or an error for the reader
inline constexpr unsigned WRITABLE = 2;  // room in the send window, or the writer must fail
inline constexpr unsigned CLOSED = 4;    // the connection reached Closed
}  // namespace tcb_events

class Tcb {
 public:
  // recv() found nothing to return yet.
  static constexpr std::size_t WOULD_BLOCK = SIZE_MAX;

  // A block for the connection that `syn` opens; `iss` is our initial sequence number.
  Tcb(const SessionKey& key, const Segment& syn, std::uint32_t iss, std::uint16_t mtu,
      const TcpConfig& config, Instant now);

  // Answers the SYN with SYN|ACK: Listen to SynReceived.
  void open(Instant now, ReplySink& out);
  // With `defer_ack`, the ACK of in-order data is owed rather than sent (see flush_ack): the
  // device loop acknowledges a burst of segments once, which spares the peer's kernel one ACK
  // to process per segment. Every other reply goes out at once.
  void on_segment(const Segment& seg, Instant now, ReplySink& out, bool defer_ack = false);
  // Sends the ACK that on_segment held back, if one is still owed (any segment sent since
  // carried it).
  void flush_ack(ReplySink& out);
  bool ack_owed() const { return ack_owed_; }
  // Runs whatever is due at `now`.
  void on_timer(Instant now, ReplySink& out);
  // When on_timer next has something to do; none once Closed.
  std::optional<Instant> poll_at() const;

  // Queues and sends up to data.size() bytes as far as the peer's window allows; 0 means "wait
  // for WRITABLE". Fails with BrokenPipe once the connection is closed or shut down for writing.
  zq::Result<std::size_t> send(zq::ByteView data, Instant now, ReplySink& out);
  // Copies received bytes; 0 is the end of the stream; WOULD_BLOCK means "wait for READABLE".
  // Fails once with the reason of an abnormal end (reset, idle time-out, peer gone).
  zq::Result<std::size_t> recv(zq::MutableByteView buf, Instant now, ReplySink& out);
  // Asks for our FIN, which goes out once every byte sent is acknowledged. True once the
  // connection has ended (Closed) with our FIN delivered; the reason when it ended before that
  // (reset, idle time-out, retransmissions given up, the stack's end).
  zq::Result<bool> shutdown(Instant now, ReplySink& out);
  // The owner let the stream go: an open connection is reset; one already closing runs out.
  void release(Instant now, ReplySink& out);
  // Sends RST|ACK and closes.
  void abort(ReplySink& out);
  // Closes without a word: a new connection takes over the key of this finished one.
  void detach();
  // The stack has ended (nothing can be sent or received any more). Readers get what was
  // received, then an error unless the peer had already ended its data.
  void on_stack_end();

  unsigned take_events() {
    unsigned e = events_;
    events_ = 0;
    return e;
  }

  TcpState state() const { return state_; }
  bool closed() const { return state_ == TcpState::Closed; }
  std::uint32_t seq() const { return snd_nxt_; }
  std::uint32_t ack() const { return rcv_nxt_; }
  std::uint32_t snd_una() const { return snd_una_; }
  std::uint16_t send_window() const { return snd_wnd_; }
  std::size_t bytes_in_flight() const { return tx_.size(); }
  std::size_t readable_bytes() const { return rx_.size(); }
  std::size_t out_of_order_bytes() const { return ooo_bytes_; }
  std::uint16_t advertised_window() const;
  std::uint16_t segment_size() const { return mss_; }
  const SessionKey& key() const { return key_; }

 private:
  void set_state(TcpState s);
  void emit(ReplySink& out, std::uint16_t flags, std::uint32_t seq, zq::ByteView payload = {},
            std::span<const std::uint16_t> mss = {}, std::uint16_t segment_size = 0);
  void send_ack(ReplySink& out) { emit(out, 0, snd_nxt_); }
  void send_syn_ack(ReplySink& out);
  void retransmit_front(ReplySink& out);
  // Steps of on_timer, each for one deadline that has come.
  void on_idle_timeout(ReplySink& out);
  void on_time_wait_end();
  void on_retransmission_timeout(Instant now, ReplySink& out);
  void on_persist_timeout(Instant now, ReplySink& out);
  void on_upstream_timeout(Instant now, ReplySink& out);
  // Resets the connection after the last retransmission went unanswered.
  void give_up(ReplySink& out);
  bool fin_outstanding() const { return fin_sent_ && seq_before_eq(snd_una_, fin_seq_); }
  bool fin_acknowledged() const { return fin_sent_ && seq_after(snd_una_, fin_seq_); }
  // What the segment is to the sender's side (for the trace lines).
  std::string_view segment_kind(const Segment& seg) const;
  void trace_segment(const Segment& seg) const;
  // false: the segment acknowledges data never sent and is dropped.
  bool process_ack(const Segment& seg, Instant now, ReplySink& out);
  // Our FIN is acknowledged: the closing states move on.
  void on_fin_acked(const Segment& seg, Instant now);
  // true: the segment needs an ACK.
  bool process_data(const Segment& seg, Instant now);
  // process_data for a segment whose data is not taken: no data, or the peer has closed.
  bool answers_without_data(const Segment& seg, Instant now);
  void store_out_of_order(std::uint32_t seq, zq::ByteView data);
  void merge_out_of_order();
  void consume_peer_fin(Instant now);
  // Sends our FIN when it is due; `on_ack`: the segment just handled made it due.
  void maybe_send_fin(Instant now, ReplySink& out, bool on_ack);
  void send_fin(Instant now, ReplySink& out);
  void maybe_window_update(ReplySink& out);
  // Closed, for `error` when it ended abnormally (the reader gets it once, shutdown always).
  void close_with(std::optional<zq::Error> error);
  void touch(Instant now) { idle_deadline_ = now + config_->idle_timeout; }
  std::size_t receive_capacity() const;

  SessionKey key_;
  const TcpConfig* config_;
  TcpState state_ = TcpState::Listen;
  std::uint16_t mtu_;
  std::uint16_t mss_;              // largest payload we send in one segment
  std::uint16_t snd_wnd_ = 65535;  // the peer's window
  std::uint16_t last_adv_wnd_ = 0;
  std::uint8_t retx_count_ = 0;
  std::uint8_t dup_acks_ = 0;
  bool in_recovery_ = false;
  bool fin_requested_ = false;  // the owner shut down its writing side
  bool fin_sent_ = false;
  bool peer_closed_ = false;  // the peer's FIN has been consumed
  bool ack_owed_ = false;     // in-order data not yet acknowledged (on_segment's defer_ack)
  TcpState segment_state_ = TcpState::Listen;  // the state the segment in hand found
  unsigned events_ = 0;

  std::uint32_t iss_;
  std::uint32_t irs_;
  std::uint32_t snd_una_;
  std::uint32_t snd_nxt_;
  std::uint32_t snd_wl1_ = 0;
  std::uint32_t snd_wl2_ = 0;
  std::uint32_t recover_ = 0;
  std::uint32_t fin_seq_ = 0;
  std::uint32_t rcv_nxt_;
  std::uint32_t rcv_edge_;  // right edge of the largest window we have offered
  std::optional<std::uint32_t>
      peer_fin_seq_;  // the peer's FIN, seen while data before it is missing

  Duration rto_;
  Duration persist_backoff_;
  Instant idle_deadline_;
  std::optional<Instant> rto_deadline_;       // oldest unacknowledged data, our SYN|ACK or our FIN
  std::optional<Instant> persist_deadline_;   // zero-window probe
  std::optional<Instant> upstream_deadline_;  // CLOSE-WAIT: FIN even with data unacknowledged
  std::optional<Instant> time_wait_deadline_;

  ByteQueue tx_;  // sent, unacknowledged bytes from snd_una_
  ByteQueue rx_;  // in-order bytes not yet read
  std::map<std::uint32_t, zq::Bytes, SeqLess> ooo_;
  std::size_t ooo_bytes_ = 0;
  std::optional<zq::Error> reader_error_;  // taken by the next read
  std::optional<zq::Error> close_error_;   // why the connection ended abnormally
};

}  // namespace rivlet
