#pragma once
// One tunnel session: many streams over one carrier connection, after the handshake.
//
// Read this first. start_session() builds the session and spawns its tasks on the given executor
// (the engine's multi-thread run time):
//   - the reader: records from the carrier -> decrypt -> frames -> dispatch to streams; it gives
//     up after 60 s without a record;
//   - the writer: frames from the control, data and bulk queues (in that priority) -> one batch ->
//     padding -> one sealed Noise message -> the carrier;
//   - the keep-alive (client role): a Ping every 20 s, and a liveness probe after the machine
//   slept.
// Every way a session ends goes through close_session(): the first reason is kept, the closed
// signal fires and the stream table is emptied, which fails every stream's reads and writes.
//
// Concurrency: the session is shared by reference count among its tasks, its streams and its
// handles, and any thread may use it. Shared state: the close reason (reason_mu_), the stream table
// (table_mu_, held for one lookup, insertion or removal with at most a non-blocking queue
// operation), the cipher (its own lock, one operation at a time) and atomics. No lock is held while
// another is taken or across a wait. Releasing a stream or the last handle never waits and never
// needs the run time: it works from any thread, also after the run time has stopped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/frame.hpp"
#include "proto/noise_transport.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "tunnel/carrier_conn.hpp"
#include "tunnel/mux_queued_frames.hpp"
#include "tunnel/session_cipher.hpp"
#include "tunnel/stream_entry.hpp"

namespace zq::tunnel {

namespace asio = boost::asio;

// The client opens streams; the relay accepts them. The relay role exists for the test relay and
// in-process peers; the service only runs the client role.
enum class SessionRole : std::uint8_t { Client, Relay };

struct SessionOptions {
  SessionRole role = SessionRole::Client;
  // Runs the keep-alive task (client role only). Tests of the idle time-out turn it off.
  bool keepalive = true;
};

class SessionHandle;
struct AcceptQueue;

class Session : public std::enable_shared_from_this<Session> {
  struct PrivateTag {};

 public:
  Session(PrivateTag, asio::any_io_executor executor, rt::Clock& clock, SessionOptions options,
          proto::noise::TransportState transport);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Builds the session over a finished handshake and a carrier connection, spawns the reader,
  // the writer and the keep-alive on `executor`, and returns the owner's handle. `clock` must
  // outlive the session.
  friend SessionHandle start_session(const asio::any_io_executor& executor, rt::Clock& clock,
                                     proto::noise::TransportState transport, CarrierConn conn,
                                     SessionOptions options);

  // Stores `reason` unless a reason is already stored, then signals closed. Harmless when repeated.
  void close_session(std::string_view reason);
  bool is_closed() const { return closed_.is_cancelled(); }
  std::optional<std::string> close_reason() const;
  // Fires when the session closes; waiters use it as a select branch or await cancelled().
  const rt::CancellationToken& closed_signal() const { return closed_; }

  // Sends a Ping and closes the session with `reason` unless any record arrives within 6 s. At
  // most one probe runs at a time; a call while one runs does nothing.
  void probe_liveness(std::string_view reason);

  // Unix milliseconds when the last record arrived (the session's creation before that).
  std::uint64_t last_rx_ms() const { return last_rx_ms_.load(std::memory_order_acquire); }
  SessionRole role() const { return options_.role; }
  const asio::any_io_executor& executor() const { return executor_; }
  rt::Clock& clock() const { return clock_; }

  std::size_t stream_count() const;
  std::size_t queued_control_frames() const { return control_tx_.size(); }

  // ---- for the stream module ----

  std::uint32_t take_stream_id() { return next_stream_id_.fetch_add(1, std::memory_order_relaxed); }
  // Registers a stream; false once the session has closed (the entry is then dropped).
  bool insert_stream(std::uint32_t id, StreamEntry entry);
  // Takes a stream's entry out of the table, if it is there.
  std::optional<StreamEntry> remove_stream(std::uint32_t id);
  rt::Sender<QueuedFrames>& data_queue() { return data_tx_; }
  rt::Sender<QueuedFrames>& bulk_queue() { return bulk_tx_; }
  rt::Sender<proto::Frame>& control_queue() { return control_tx_; }
  // Streams opened by the peer (relay role); empty in the client role.
  AcceptQueue* accept_queue() { return accept_.get(); }

 private:
  struct KeyedHash {
    std::uint64_t key;
    std::size_t operator()(std::uint32_t id) const;
  };
  using StreamTable = std::unordered_map<std::uint32_t, StreamEntry, KeyedHash>;

  // Tasks (mux_reader.cpp, mux_writer.cpp, keepalive.cpp).
  static asio::awaitable<void> reader_task(std::shared_ptr<Session> self,
                                           rt::Receiver<Bytes> incoming,
                                           std::shared_ptr<void> guard);
  static asio::awaitable<void> writer_task(std::shared_ptr<Session> self,
                                           rt::Receiver<proto::Frame> control,
                                           rt::Receiver<QueuedFrames> data,
                                           rt::Receiver<QueuedFrames> bulk,
                                           rt::Sender<Bytes> outgoing, std::shared_ptr<void> guard);
  // The reader's idle time-out: one timer that is moved on lazily, rather than a fresh timer for
  // every record.
  static asio::awaitable<void> idle_timer_task(std::shared_ptr<Session> self);
  static asio::awaitable<void> liveness_probe_task(std::shared_ptr<Session> self,
                                                   std::uint64_t start_ms, std::string reason);

  // The writer's queues and the batch it builds from them (mux_writer.cpp).
  struct WriterQueues;

  // Reader helpers (mux_reader.cpp).
  // May take `message`'s buffer for the payloads it carries.
  Status handle_record(Bytes& message);
  // Any frame but Data. `payload` holds a Datagram's payload (taken from it), and nothing for
  // other kinds, which read frame.payload.
  void dispatch(const proto::FrameView& frame, Bytes& payload);
  // A chunk of n bytes for a stream. An empty Data frame carries nothing and never gets here: the
  // flow could take an empty chunk for the end of the stream.
  void dispatch_data(std::uint32_t stream, std::size_t n, InboundItem chunk);
  void dispatch_open(const proto::FrameView& frame);
  void queue_pong(ByteView payload);
  // Writer helper: a Pong left the control queue.
  void pong_sent(std::size_t frame_len) {
    pong_backlog_.fetch_sub(frame_len, std::memory_order_relaxed);
  }

  const asio::any_io_executor executor_;
  rt::Clock& clock_;
  const SessionOptions options_;
  SessionCipher cipher_;

  mutable std::mutex reason_mu_;
  std::optional<std::string> reason_;  // guarded by reason_mu_; set once

  mutable std::mutex table_mu_;
  StreamTable streams_;        // guarded by table_mu_
  bool table_closed_ = false;  // guarded by table_mu_; no insertion after close

  std::atomic<std::uint64_t> last_rx_ms_;
  // Steady-clock time (since the clock's epoch) when the reader last received a record.
  std::atomic<rt::Duration::rep> last_rx_steady_;
  rt::Sender<QueuedFrames> data_tx_;
  rt::Sender<QueuedFrames> bulk_tx_;
  rt::Sender<proto::Frame> control_tx_;
  rt::CancellationToken closed_;
  std::atomic<std::uint32_t> next_stream_id_{1};
  std::atomic<bool> probe_in_flight_{false};
  std::atomic<std::size_t> pong_backlog_{0};
  std::unique_ptr<AcceptQueue> accept_;
};

// The owner's handle, shared by the session attempt, the connect loop and every flow that uses the
// tunnel. When the last copy goes, the session closes with "dropped locally".
class SessionHandle {
 public:
  SessionHandle() = default;

  Session* operator->() const { return owner_->session.get(); }
  Session& operator*() const { return *owner_->session; }
  // The session itself, for streams and tasks: holding it does not keep the session open.
  const std::shared_ptr<Session>& session() const { return owner_->session; }
  explicit operator bool() const { return owner_ != nullptr; }
  // Lets go of this copy (the release of the last one closes the session).
  void reset() { owner_.reset(); }

 private:
  friend SessionHandle start_session(const asio::any_io_executor&, rt::Clock&,
                                     proto::noise::TransportState, CarrierConn, SessionOptions);
  struct Owner {
    explicit Owner(std::shared_ptr<Session> s) : session(std::move(s)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner();
    std::shared_ptr<Session> session;
  };
  explicit SessionHandle(std::shared_ptr<Session> session)
      : owner_(std::make_shared<Owner>(std::move(session))) {}

  std::shared_ptr<Owner> owner_;
};

SessionHandle start_session(const asio::any_io_executor& executor, rt::Clock& clock,
                            proto::noise::TransportState transport, CarrierConn conn,
                            SessionOptions options = {});

// Milliseconds since the Unix epoch from the system clock; 0 before 1970.
std::uint64_t unix_time_ms();

// The keep-alive task (keepalive.cpp).
asio::awaitable<void> mux_keepalive_task(std::shared_ptr<Session> session);

}  // namespace zq::tunnel
