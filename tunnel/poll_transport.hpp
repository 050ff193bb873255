#pragma once
// The poll transport: a session's records in many short POSTs instead of one long one.
//
// Wire contract. Every request is POST {url path or "/"}?p={session id}[&u={upload number}] with
// content-type application/octet-stream. An upload's body is its batch of records; a poll (no u)
// has an empty body. Answers: 200 = an 8-byte big-endian sequence number, then records; 204 =
// acknowledged, nothing to deliver; 404 = unknown session; 410 = session over; anything else is a
// failure "poll: http {status}". 200 answers are numbered 0, 1, 2, ... per session and their
// records are delivered strictly in that order, each sequence number once.
//
// PollCore holds the client's rules (numbering, in-flight limit, batching, reordering, resends,
// ending) without I/O; run_poll_transport drives it with a request function and a clock, and
// poll_transport_task plugs in the real HTTP/2 requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/bytes.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "tunnel/tunnel_url.hpp"

namespace zq::tunnel {

inline constexpr std::size_t POLL_MAX_IN_FLIGHT = 4;
inline constexpr std::size_t POLL_BATCH_BYTES = 65535;
inline constexpr std::chrono::seconds POLL_REQUEST_TIMEOUT{30};
inline constexpr std::chrono::milliseconds POLL_RETRY_STEP{200};
inline constexpr std::uint32_t POLL_MAX_FAILURES = 5;

// Messages of one upload, shared between the pending map and the request carrying them, so that
// a resend sends the very same bytes.
using PollBatch = std::shared_ptr<const std::vector<Bytes>>;

struct PollData {
  std::uint64_t seq = 0;
  std::vector<Bytes> records;
  friend bool operator==(const PollData&, const PollData&) = default;
};
struct PollAcked {
  friend bool operator==(const PollAcked&, const PollAcked&) = default;
};
struct PollNotFound {
  friend bool operator==(const PollNotFound&, const PollNotFound&) = default;
};
struct PollGone {
  friend bool operator==(const PollGone&, const PollGone&) = default;
};
using PollReply = std::variant<PollData, PollAcked, PollNotFound, PollGone>;

// 32 lower-case hex digits from 16 bytes of the system's random source.
Result<std::string> new_poll_session_id();

// "p={id}&u={u}" for an upload, "p={id}" for a poll.
std::string poll_query(std::string_view session_id, std::optional<std::uint64_t> u);

// The reply a status stands for: 204 Acked, 404 NotFound, 410 Gone; nullopt for 200 (read the
// body) and a failure "poll: http {status}" for anything else.
Result<std::optional<PollReply>> poll_reply_for_status(int status);

// A 200 answer's body: the sequence number and every whole record after it (trailing bytes that
// make no whole record are dropped). Under 8 bytes: "short poll response".
Result<PollData> parse_poll_answer(ByteView body);

// The client's side of the protocol, without I/O. Not thread-safe: one transport task owns it.
class PollCore {
 public:
  struct Request {
    std::optional<std::uint64_t> u;  // absent for a poll
    PollBatch batch;                 // empty for a poll
  };

  // What to do after a request finished.
  struct Step {
    std::vector<Bytes> deliver;     // in this order, to the session
    bool end = false;               // end the transport (after delivering)
    std::optional<Request> resend;  // start again after `resend_delay`
    rt::Duration resend_delay{};
    std::optional<std::string> debug;  // "poll request failed ({}): {}"
  };

  // A poll is due: polling is active, none is outstanding and fewer than 4 requests are in flight.
  bool poll_due() const;
  // Another message may start an upload: the uplink is open and fewer than 4 requests in flight.
  bool upload_allowed() const;
  // Nothing more can happen: the uplink closed before polling started and nothing is in flight.
  bool idle_end() const { return !uplink_open_ && !polling_active_ && in_flight_ == 0; }

  Request start_poll();
  // Numbers the batch and keeps it until acknowledged.
  Request start_upload(std::vector<Bytes> messages);
  void uplink_closed() { uplink_open_ = false; }
  // Bookkeeping for a resend that the transport is about to start.
  void resend_started() { ++in_flight_; }

  Step finished(std::optional<std::uint64_t> u, const Result<PollReply>& result);

  bool polling_active() const { return polling_active_; }
  bool uplink_open() const { return uplink_open_; }
  std::size_t in_flight() const { return in_flight_; }
  std::size_t polls_outstanding() const { return polls_outstanding_; }
  std::uint64_t next_u() const { return next_u_; }
  std::uint64_t next_seq() const { return next_seq_; }
  std::uint32_t consecutive_failures() const { return consecutive_failures_; }
  std::size_t pending_uploads() const { return pending_uploads_.size(); }
  std::size_t buffered_answers() const { return reorder_buffer_.size(); }

 private:
  std::size_t in_flight_ = 0;
  std::size_t polls_outstanding_ = 0;
  std::map<std::uint64_t, PollBatch> pending_uploads_;
  std::uint64_t next_u_ = 0;
  std::map<std::uint64_t, std::vector<Bytes>> reorder_buffer_;
  std::uint64_t next_seq_ = 0;
  std::uint32_t consecutive_failures_ = 0;
  bool polling_active_ = false;
  bool uplink_open_ = true;
};

// One HTTP exchange: an upload (u present) or a poll.
using PollRequester = std::function<boost::asio::awaitable<Result<PollReply>>(
    std::optional<std::uint64_t> u, PollBatch batch)>;

// Runs the protocol for one connection until it ends (see PollCore), then stops the requests
// still in flight, waits for them to unwind and drops both channel ends. It also ends once the
// session has dropped both of its channel ends, rather than polling on for nobody.
boost::asio::awaitable<void> run_poll_transport(PollRequester request, rt::Clock& clock,
                                                rt::Receiver<Bytes> outgoing,
                                                rt::Sender<Bytes> incoming);

// One poll request over the config's HTTP/2 connection (dialled if needed): connection, request
// and answer head within 30 s, a 200 body within another 30 s.
boost::asio::awaitable<Result<PollReply>> poll_request(std::shared_ptr<const CarrierConfig> config,
                                                       std::string session_id,
                                                       std::optional<std::uint64_t> u,
                                                       PollBatch batch);

// The transport task of one poll carrier connection.
boost::asio::awaitable<void> poll_transport_task(std::string session_id,
                                                 std::shared_ptr<const CarrierConfig> config,
                                                 rt::Receiver<Bytes> outgoing,
                                                 rt::Sender<Bytes> incoming);

}  // namespace zq::tunnel
