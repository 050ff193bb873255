#include "tunnel/session.hpp"

#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "tunnel/mux_constants.hpp"
#include "tunnel/mux_stream.hpp"
#include "tunnel/on_strand.hpp"

namespace zq::tunnel {

namespace {

constexpr std::string_view LOG_TARGET = "zq_tunnel::mux";

// A strand of its own for one of the session's tasks, over the context behind `ex`: the reader,
// the writer and the keep-alive share no state but through locks and atomics, and on one common
// strand they could not run in parallel.
asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
  return asio::make_strand(unstranded(ex));
}

}  // namespace

std::size_t Session::KeyedHash::operator()(std::uint32_t id) const {
  // splitmix64 finaliser over the id and the session's random key.
  std::uint64_t z = key ^ id;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

Session::Session(PrivateTag, asio::any_io_executor executor, rt::Clock& clock,
                 SessionOptions options, proto::noise::TransportState transport)
    : executor_(std::move(executor)),
      clock_(clock),
      options_(options),
      cipher_(std::move(transport)),
      streams_(16, KeyedHash{rt::random_u64()}),
      last_rx_ms_(clock.unix_ms()),
      last_rx_steady_(clock.now().time_since_epoch().count()) {}

Session::~Session() = default;

void Session::close_session(std::string_view reason) {
  {
    std::lock_guard lk(reason_mu_);
    if (!reason_) {
      reason_.emplace(reason);
      ZQ_LOG_DEBUG(LOG_TARGET, "session closed: {}", reason);
    }
  }
  closed_.cancel();
  StreamTable dropped;
  {
    // The table's hash function is part of the table: a second closer swaps it too, so it is read
    // under the lock like the entries.
    std::lock_guard lk(table_mu_);
    table_closed_ = true;
    dropped = std::exchange(streams_, StreamTable(0, streams_.hash_function()));
  }
  // Dropping the entries outside the lock closes every stream's window and inbound queues.
  dropped.clear();
  if (accept_) {
    accept_->tx.close();
    // Streams still waiting to be accepted are dead now, and each holds the session: left in the
    // queue they would keep it (and the queue) alive for ever.
    while (accept_->rx.try_receive()) {
    }
  }
}

std::optional<std::string> Session::close_reason() const {
  std::lock_guard lk(reason_mu_);
  return reason_;
}

std::size_t Session::stream_count() const {
  std::lock_guard lk(table_mu_);
  return streams_.size();
}

bool Session::insert_stream(std::uint32_t id, StreamEntry entry) {
  std::lock_guard lk(table_mu_);
  if (table_closed_) return false;  // `entry` is dropped after the lock goes
  return streams_.emplace(id, std::move(entry)).second;
}

std::optional<StreamEntry> Session::remove_stream(std::uint32_t id) {
  std::lock_guard lk(table_mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  std::optional<StreamEntry> entry(std::move(it->second));
  streams_.erase(it);
  return entry;
}

void Session::probe_liveness(std::string_view reason) {
  if (probe_in_flight_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t start = clock_.unix_ms();
  control_tx_.try_send(proto::Frame{proto::FrameKind::Ping, 0, {}});
  asio::co_spawn(executor_, liveness_probe_task(shared_from_this(), start, std::string(reason)),
                 asio::detached);
}

asio::awaitable<void> Session::liveness_probe_task(std::shared_ptr<Session> self,
                                                   std::uint64_t start_ms, std::string reason) {
  co_await self->clock_.sleep_for(PROBE_WAIT);
  // Any record since the probe began counts, even one in the same millisecond.
  if (self->last_rx_ms() < start_ms && !self->is_closed()) self->close_session(reason);
  self->probe_in_flight_.store(false, std::memory_order_release);
}

std::uint64_t unix_time_ms() { return rt::SystemClock::instance().unix_ms(); }

SessionHandle::Owner::~Owner() {
  if (session) session->close_session(reason::DROPPED_LOCALLY);
}

SessionHandle start_session(const asio::any_io_executor& executor, rt::Clock& clock,
                            proto::noise::TransportState transport, CarrierConn conn,
                            SessionOptions options) {
  auto session = std::make_shared<Session>(Session::PrivateTag{}, executor, clock, options,
                                           std::move(transport));
  auto [data_tx, data_rx] = rt::make_channel<QueuedFrames>(DATA_QUEUE, queued_frame_count);
  auto [bulk_tx, bulk_rx] = rt::make_channel<QueuedFrames>(BULK_QUEUE, queued_frame_count);
  auto [control_tx, control_rx] = rt::make_unbounded_channel<proto::Frame>();
  session->data_tx_ = std::move(data_tx);
  session->bulk_tx_ = std::move(bulk_tx);
  session->control_tx_ = std::move(control_tx);
  if (options.role == SessionRole::Relay) {
    auto [tx, rx] = rt::make_channel<AcceptedStream>(ACCEPT_QUEUE);
    session->accept_ = std::make_unique<AcceptQueue>(AcceptQueue{std::move(tx), std::move(rx)});
  }
  SessionHandle handle(session);

  // The guard lives as long as either task still uses a channel of the connection.
  std::shared_ptr<void> guard = std::move(conn.guard);
  asio::co_spawn(task_strand(executor),
                 Session::reader_task(session, std::move(conn.incoming), guard), asio::detached);
  asio::co_spawn(task_strand(executor), Session::idle_timer_task(session), asio::detached);
  asio::co_spawn(task_strand(executor),
                 Session::writer_task(session, std::move(control_rx), std::move(data_rx),
                                      std::move(bulk_rx), std::move(conn.outgoing), guard),
                 asio::detached);
  if (options.role == SessionRole::Client && options.keepalive) {
    asio::co_spawn(task_strand(executor), mux_keepalive_task(session), asio::detached);
  }
  return handle;
}

}  // namespace zq::tunnel
