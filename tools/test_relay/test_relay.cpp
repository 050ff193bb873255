/*
 * Accepts TLS connections, serves HTTP/2 on each, and turns POST requests into encrypted tunnel
 * sessions. A request without a p parameter carries a session in its two bodies, while requests
 * with one share a PollSession, even across connections. In both cases two bounded channels join
 * the HTTP side to run_link, which does the handshake and passes the transport to a session
 * handler or the mux. Impl holds the shared state and lives on while coroutines refer to it.
 * start() sets up TLS and the listener before accept_loop runs; stop() only posts the teardown.
 */
#include "tools/test_relay/test_relay.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
#include <charconv>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/encoding.hpp"
#include "proto/record.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "tools/test_relay/h2_server.hpp"

namespace zq::relay {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Counted in messages for each direction, not in bytes.
constexpr std::size_t LINK_CAPACITY = 8;
// A soft limit: take_answer checks it before taking the next message, not after. With 65000 bytes
// collected, a 16000-byte message is still added, and the loop then stops at 81000. The 8-byte seq
// and the record framing are not counted.
constexpr std::size_t POLL_ANSWER_BYTES = 65535;
// How long an empty poll waits for the session to have something; uploads wait briefly too, so
// that an answer to the handshake often rides on the upload that carried it.
constexpr auto POLL_HOLD = std::chrono::milliseconds(250);
constexpr auto UPLOAD_HOLD = std::chrono::milliseconds(5);

// take_answer also uses this type with seq UINT64_MAX and an empty body to say that the session
// has ended; handle_poll turns that into a 410 and never sends it as data.
struct PollAnswer {
  std::uint64_t seq;
  Bytes body;  // seq and records
};

// One poll session, shared by the requests that carry its id (from any connection).
struct PollSession {
  rt::Sender<Bytes> to_session;  // records from the client
  rt::Receiver<Bytes> from_session;
  rt::Semaphore deliver{1};        // uploads hand records over one request at a time, in u order
  std::uint64_t next_deliver = 0;  // guarded by deliver
  std::map<std::uint64_t, std::vector<Bytes>>
      early;              // uploads ahead of next_deliver; guarded by deliver
  rt::Semaphore take{1};  // one request at a time waits for the session's records
  std::mutex mu;          // guards what follows
  // Numbers stay here for the life of the session, so even a very late resend is recognised.
  std::set<std::uint64_t> seen_uploads;
  std::uint64_t next_seq = 0;
  std::deque<PollAnswer> owed;     // answers to send before new ones (reordered, duplicated)
  std::optional<PollAnswer> held;  // reorder: the answer waiting for its successor
};

struct Query {
  std::optional<std::string> p;
  std::optional<std::uint64_t> u;
};

// Values are taken as they stand, without percent-decoding, and the last of a repeated key wins.
// "/t?p=ab&u=3" gives p "ab" and u 3; pairs without "=" are skipped.
Query parse_query(std::string_view path) {
  Query q;
  const auto mark = path.find('?');
  if (mark == std::string_view::npos) return q;
  std::string_view rest = path.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = pair.substr(0, eq);
    const auto value = pair.substr(eq + 1);
    if (key == "p") q.p = std::string(value);
    if (key == "u") {
      std::uint64_t u = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), u);
      // from_chars stops at the first non-digit, so the end check is what keeps "12x" from being
      // read as 12. An overflowing number sets ec and leaves u unset as well.
      if (ec == std::errc() && end == value.data() + value.size()) q.u = u;
    }
  }
  return q;
}

Bytes answer_body(std::uint64_t seq, const std::vector<Bytes>& records) {
  Bytes body(8);
  // Writes seq with the most significant byte first: 258 becomes six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) body[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  for (const auto& r : records) (void)proto::append_record(r, body);
  return body;
}

}  // namespace

// Member coroutines use this across suspensions, so the long-running ones hold shared_from_this()
// themselves or are called from one that does. options is not changed once accept_loop runs and is
// read without the lock; options.faults only seeds faults, which is the copy that changes later.
struct TestRelay::Impl : std::enable_shared_from_this<TestRelay::Impl> {
  Impl(const asio::any_io_executor& ex, RelayOptions opts)
      : executor(ex), acceptor(ex), tls(asio::ssl::context::tls_server), options(std::move(opts)) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  asio::ssl::context tls;
  RelayOptions options;
  // Cancelled once, by stop(). It wakes requests waiting in take_answer and links parked by the
  // stall fault.
  rt::CancellationToken stopped;

  mutable std::mutex mu;  // guards faults, connections, stalled, poll_sessions
  Faults faults;
  // Weak, so that this list does not keep a finished connection alive; serve() removes the entry
  // afterwards.
  std::vector<std::weak_ptr<H2ServerConnection>> connections;
  // Shared with the serve() coroutine that is reading the socket, so that stop() can close it from
  // outside.
  std::vector<std::shared_ptr<tcp::socket>> stalled;
  std::map<std::string, std::shared_ptr<PollSession>> poll_sessions;
  // Lets a finished session answer 410 where an unknown one gets 404, and keeps its id from being
  // started again by an upload 0.
  std::set<std::string> ended_poll_sessions;
  // Guarded by mu as well, like ended_poll_sessions.
  std::string last_path;

  std::atomic<std::uint64_t> n_connections{0}, n_stream{0}, n_poll{0}, n_handshakes{0},
      n_handshake_failures{0};
  std::atomic<std::uint64_t> n_pings_closed{0};  // pings of connections already gone
  std::atomic<std::uint64_t> n_stalled_bytes{0};

  // Returns a copy, so a coroutine can keep it across a suspension without holding the mutex. A
  // later set_faults() does not change copies already taken.
  Faults current_faults() const {
    std::lock_guard lk(mu);
    return faults;
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> handle(std::shared_ptr<H2ServerConnection> conn,
                               std::shared_ptr<ServerStream> st);
  asio::awaitable<void> handle_stream(std::shared_ptr<H2ServerConnection> conn,
                                      std::shared_ptr<ServerStream> st);
  asio::awaitable<void> handle_poll(std::shared_ptr<H2ServerConnection> conn,
                                    std::shared_ptr<ServerStream> st, Query query);
  asio::awaitable<void> run_link(RelayLink link);
  asio::awaitable<void> deliver_upload(std::shared_ptr<PollSession> session, std::uint64_t upload,
                                       Bytes body);
  asio::awaitable<std::optional<PollAnswer>> take_answer(std::shared_ptr<PollSession> session,
                                                         bool is_poll);
  // Runs on the relay's executor rather than a connection's strand, because a poll session's link
  // must outlive the request and the connection that created it.
  void start_link(RelayLink link) {
    asio::co_spawn(executor, run_link(std::move(link)), asio::detached);
  }
};

asio::awaitable<void> TestRelay::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // An accept error ends the loop, including the one stop() causes by closing the acceptor.
    if (ec || stopped.is_cancelled()) co_return;
    ++n_connections;
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TestRelay::Impl::serve(tcp::socket socket) {
  auto self = shared_from_this();
  // One snapshot for the whole connection: changes to stall_tls or drop_ping_acks reach only
  // connections accepted later.
  const Faults f = current_faults();
  if (f.stall_tls) {
    // Read the client's TLS hello and never answer it.
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    {
      std::lock_guard lk(mu);
      stalled.push_back(held);
    }
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      auto [ec, n] =
          co_await held->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Reached when the client gives up or stop() closes the socket.
      if (ec) co_return;
      n_stalled_bytes += n;
    }
  }
  socket.set_option(tcp::no_delay(true));
  auto stream = std::make_unique<TlsStream>(std::move(socket), tls);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec || stopped.is_cancelled()) co_return;
  auto conn = std::make_shared<H2ServerConnection>(
      std::move(stream), H2ServerOptions{f.drop_ping_acks},
      [self](std::shared_ptr<H2ServerConnection> c, std::shared_ptr<ServerStream> st) {
        return self->handle(std::move(c), std::move(st));
      });
  {
    // Listed before it runs, so that stats(), go_away() and stop() can find the connection during
    // its whole life.
    std::lock_guard lk(mu);
    connections.push_back(conn);
  }
  // The connection runs on its own strand while this coroutine waits for it to end.
  co_await asio::co_spawn(conn->strand(), conn->run(), asio::use_awaitable);
  std::lock_guard lk(mu);
  // The count is saved here because the connection object takes its own counter with it when it
  // goes.
  n_pings_closed += conn->pings_received();
  std::erase_if(connections, [&](const auto& w) { return w.expired() || w.lock() == conn; });
}

asio::awaitable<void> TestRelay::Impl::handle(std::shared_ptr<H2ServerConnection> conn,
                                              std::shared_ptr<ServerStream> st) {
  // Refused before anything is recorded: other methods change neither last_path nor the request
  // counters.
  if (st->method != "POST") {
    conn->respond(st, 405, false);
    co_return;
  }
  {
    // The lock lives in its own block so that it is released before the co_await below. A mutex
    // held across a suspension could be unlocked on another thread.
    std::lock_guard lk(mu);
    last_path = st->path;
  }
  Query query = parse_query(st->path);
  // The p parameter decides how the request is served; the path itself is not checked.
  if (query.p) {
    co_await handle_poll(std::move(conn), std::move(st), std::move(query));
  } else {
    co_await handle_stream(std::move(conn), std::move(st));
  }
}

asio::awaitable<void> TestRelay::Impl::handle_stream(std::shared_ptr<H2ServerConnection> conn,
                                                     std::shared_ptr<ServerStream> st) {
  ++n_stream;
  const Faults f = current_faults();
  // Rejected requests still count as stream requests, but no link is started, so no handshake is
  // tried for them.
  if (f.reject_status != 0) {
    conn->respond(st, f.reject_status, false);
    co_return;
  }
  // The head goes out before any of the body is read, as both bodies run at once: the client may
  // wait for it while its upload is still open.
  conn->respond(st, 200, true);
  if (f.reset_streams) {
    conn->reset(st, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  auto [up_tx, up_rx] = rt::make_channel<Bytes>(LINK_CAPACITY);
  auto [down_tx, down_rx] = rt::make_channel<Bytes>(LINK_CAPACITY);
  // The link takes the far ends of both channels. When either side drops its ends, the other sees
  // its channel finish, which is how the end of a session travels in both directions.
  start_link(RelayLink{std::move(up_rx), std::move(down_tx)});

  // Upload: request body → records → session. Runs beside the download on the strand.
  auto upload = [](std::shared_ptr<H2ServerConnection> c, std::shared_ptr<ServerStream> s,
                   rt::Sender<Bytes> to_session) -> asio::awaitable<void> {
    // Body pieces need not line up with records. The buffer keeps a partial record until later
    // pieces complete it, and one piece may release several.
    proto::RecordBuffer buffer;
    while (auto piece = co_await c->read_body(s)) {
      buffer.append(*piece);
      while (auto record = buffer.pop()) {
        if (!co_await to_session.send(std::move(*record))) co_return;
      }
    }
  };
  // The lambda has no captures because this coroutine can outlive the closure object, which dies
  // with handle_stream. Its parameters are kept in its own frame. When the body ends, to_session
  // is destroyed and the session learns that the client has finished.
  asio::co_spawn(conn->strand(), upload(conn, st, std::move(up_tx)), asio::detached);

  // Download: session → records → response body.
  for (;;) {
    // Index 0 means that the stream is gone. It is listed first in the biased select, so it wins
    // over messages still waiting.
    auto next = co_await rt::select(rt::SelectOrder::Biased, st->closed.source(), down_rx.source());
    if (next.index() == 0) co_return;
    auto& message = std::get<1>(next);
    // An empty result means the session dropped its sender, which is the normal end, so the
    // response body is finished properly below.
    if (!message) break;
    // Sends the session's messages without record framing; the upload direction is still split
    // into records.
    if (options.raw_stream_body) {
      if (!co_await conn->write_body(st, std::move(*message))) co_return;
      continue;
    }
    auto record = proto::encode_record(*message);
    if (!record || !co_await conn->write_body(st, std::move(*record))) co_return;
  }
  conn->end_body(st);
}

asio::awaitable<std::optional<PollAnswer>> TestRelay::Impl::take_answer(
    std::shared_ptr<PollSession> session, bool is_poll) {
  {
    std::lock_guard lk(session->mu);
    // Owed answers go first and at once, without waiting for the take permit or the session.
    if (!session->owed.empty()) {
      auto a = std::move(session->owed.front());
      session->owed.pop_front();
      co_return a;
    }
  }
  // Held until this coroutine ends, past the point where seq is assigned. Two requests therefore
  // cannot take messages in one order and number them in another.
  auto permit = co_await session->take.acquire(1);
  std::vector<Bytes> records;
  std::size_t bytes = 0;
  rt::SystemClock clock;
  // The hold starts after the permit is granted, so a request that queued behind another still
  // waits its full time.
  const auto until = clock.now() + (is_poll ? rt::Duration(POLL_HOLD) : rt::Duration(UPLOAD_HOLD));
  auto first = co_await rt::select(rt::SelectOrder::Biased, session->from_session.source(),
                                   rt::Deadline(clock, until), stopped.source());
  bool finished = false;
  if (first.index() == 0) {
    if (auto& m = std::get<0>(first)) {
      bytes += m->size();
      records.push_back(std::move(*m));
      // Adds only messages that are already queued; once there is one record, the request does not
      // wait for more.
      while (bytes <= POLL_ANSWER_BYTES) {
        auto more = session->from_session.try_receive();
        if (!more) break;
        bytes += more->size();
        records.push_back(std::move(*more));
      }
    } else {
      finished = true;
    }
  }
  std::lock_guard lk(session->mu);
  // Reached on a timeout, on stop and at the session's end. A held answer is released before the
  // end is reported, so the last data is not lost; the next request then finds the channel still
  // finished.
  if (records.empty()) {
    if (session->held) {  // nothing new: let the held answer go after all
      auto a = std::move(*session->held);
      session->held.reset();
      co_return a;
    }
    if (finished) co_return PollAnswer{UINT64_MAX, {}};  // marks the end of the session
    co_return std::nullopt;
  }
  // Numbers start at 0 and are used up only by answers with records, so an empty poll leaves no
  // gap.
  PollAnswer answer{session->next_seq++, {}};
  answer.body = answer_body(answer.seq, records);
  const Faults f = current_faults();
  // With answers 0 and 1, the first request holds 0 and gets nothing, the second returns 1 and
  // moves 0 to owed, and the third gets 0. The client sees 1 before 0.
  if (f.reorder_seq) {
    if (!session->held) {
      session->held = std::move(answer);
      co_return std::nullopt;
    }
    session->owed.push_back(std::move(*session->held));
    session->held.reset();
  }
  // The copy keeps its seq, so the next request receives the same answer again.
  if (f.duplicate_seq) session->owed.push_back(answer);
  co_return answer;
}

// A resent upload is acknowledged again but not delivered twice.
asio::awaitable<void> TestRelay::Impl::deliver_upload(std::shared_ptr<PollSession> session,
                                                      std::uint64_t upload, Bytes body) {
  bool fresh = false;
  {
    // Checking and marking are one step under the lock, so of two copies arriving together exactly
    // one is delivered.
    std::lock_guard lk(session->mu);
    fresh = session->seen_uploads.insert(upload).second;
  }
  if (!fresh) co_return;
  // Uploads reach the session in the order the client numbered them, whatever order their
  // requests arrive in: each record is the next Noise message.
  auto permit = co_await session->deliver.acquire(1);
  // A new buffer for each upload: a record must lie whole within one request body and cannot
  // continue in the next.
  proto::RecordBuffer buffer;
  buffer.append(body);
  // Creates the entry even if the body holds no record. An empty upload must still advance
  // next_deliver, or the uploads after it would wait forever.
  auto& records = session->early[upload];
  while (auto record = buffer.pop()) records.push_back(std::move(*record));
  // If upload 1 comes first, find(0) fails and it stays in early. When upload 0 arrives, the loop
  // delivers 0, then 1, and leaves next_deliver at 2.
  for (auto it = session->early.find(session->next_deliver); it != session->early.end();
       it = session->early.find(session->next_deliver)) {
    auto batch = std::move(it->second);
    session->early.erase(it);
    ++session->next_deliver;
    for (auto& record : batch) {
      // May wait for room in the channel while the deliver permit is held, so later uploads queue
      // behind this one instead of overtaking it.
      if (!co_await session->to_session.send(std::move(record))) break;
    }
  }
}

// Works in a fixed order: read the body, apply the failure faults, find or create the session,
// deliver the upload, then wait for an answer. An upload request thus both brings data and can
// carry some back.
asio::awaitable<void> TestRelay::Impl::handle_poll(std::shared_ptr<H2ServerConnection> conn,
                                                   std::shared_ptr<ServerStream> st, Query query) {
  ++n_poll;
  Bytes body;
  while (auto piece = co_await conn->read_body(st))
    body.insert(body.end(), piece->begin(), piece->end());

  bool short_answer = false;
  int fail_status = 0;
  {
    // Test and decrement share one lock, so concurrent requests cannot use the same failure twice.
    // reject_status takes priority and leaves the count alone. This comes before delivery, so a
    // failed upload is not marked as seen and its resend is delivered in full.
    std::lock_guard lk(mu);
    if (faults.reject_status != 0) {
      fail_status = faults.reject_status;
    } else if (faults.poll_fail_count > 0) {
      --faults.poll_fail_count;
      fail_status = faults.poll_fail_status;
    }
  }
  if (fail_status != 0) {
    conn->respond(st, fail_status, false);
    co_return;
  }
  // With stall_poll_bodies the client gets a 200 head and then silence; with stall_poll_heads
  // alone it gets nothing at all.
  if (const Faults f = current_faults(); f.stall_poll_heads || f.stall_poll_bodies) {
    if (f.stall_poll_bodies) conn->respond(st, 200, true);
    co_await st->closed.cancelled();  // until the client gives up
    co_return;
  }

  std::shared_ptr<PollSession> session;
  {
    // Lookup and creation happen under one lock, so two connections using the same new id cannot
    // each start a session.
    std::lock_guard lk(mu);
    auto it = poll_sessions.find(*query.p);
    if (it != poll_sessions.end()) {
      session = it->second;
    } else if (ended_poll_sessions.count(*query.p)) {
      conn->respond(st, 410, false);
      co_return;
    } else if (query.u == 0u) {
      // Only upload 0 starts a session. A plain poll has no u, and an empty optional does not
      // equal 0, so an unknown id falls through to the 404.
      session = std::make_shared<PollSession>();
      auto [up_tx, up_rx] = rt::make_channel<Bytes>(LINK_CAPACITY);
      auto [down_tx, down_rx] = rt::make_channel<Bytes>(LINK_CAPACITY);
      // The session keeps the sending end towards the link and the receiving end from it; run_link
      // gets the opposite two.
      session->to_session = std::move(up_tx);
      session->from_session = std::move(down_rx);
      poll_sessions.emplace(*query.p, session);
      start_link(RelayLink{std::move(up_rx), std::move(down_tx)});
    } else {
      conn->respond(st, 404, false);
      co_return;
    }
  }

  // Done before the short-answer fault, so that fault spoils only the answer and the uploaded
  // records still reach the session.
  if (query.u) co_await deliver_upload(session, *query.u, std::move(body));

  {
    std::lock_guard lk(mu);
    if (faults.short_poll_answers > 0) {
      --faults.short_poll_answers;
      short_answer = true;
    }
  }
  if (short_answer) {
    conn->respond(st, 200, true);
    // One byte less than the 8-byte seq that opens a real answer. take_answer is not called, so
    // the session's records stay queued for a later request.
    co_await conn->write_body(st, Bytes(7, 0));
    conn->end_body(st);
    co_return;
  }

  // Requests without u are true polls and wait for the long hold; uploads wait for the short one.
  auto answer = co_await take_answer(session, !query.u.has_value());
  if (!answer) {
    conn->respond(st, 204, false);
    co_return;
  }
  if (answer->seq == UINT64_MAX) {
    {
      // The id moves between the two sets under one lock, so another request finds it live or
      // ended but never unknown.
      std::lock_guard lk(mu);
      poll_sessions.erase(*query.p);
      ended_poll_sessions.insert(*query.p);
    }
    conn->respond(st, 410, false);
    co_return;
  }
  conn->respond(st, 200, true);
  co_await conn->write_body(st, std::move(answer->body));
  conn->end_body(st);
}

// Plays the relay's side of one session. Returning drops both channel ends in link, and that is
// what tells the HTTP side that the session is over, after a failure as well as after a normal
// end.
asio::awaitable<void> TestRelay::Impl::run_link(RelayLink link) {
  auto self = shared_from_this();
  // Replaces everything below, the handshake included, so the handshake counters do not move for
  // these links.
  if (options.link_handler) {
    co_await options.link_handler(std::move(link));
    co_return;
  }
  auto first = co_await link.from_client.receive();
  // A client that leaves before its first message counts neither as a handshake nor as a failure.
  if (!first) co_return;
  auto responder = proto::HandshakeResponder::read_first_message(*options.keys, *first);
  if (!responder) {
    ++n_handshake_failures;
    co_return;
  }
  auto reply = responder->write_reply();
  if (!reply) {
    ++n_handshake_failures;
    co_return;
  }
  auto transport = std::move(*responder).into_transport();
  if (!transport) {
    ++n_handshake_failures;
    co_return;
  }
  // Counted before the reply is sent, so a client that has seen the reply already finds its
  // handshake in stats(). The reply also waits for the transport, so a failed handshake is never
  // answered.
  ++n_handshakes;
  if (!co_await link.to_client.send(std::move(*reply))) co_return;
  const Faults f = current_faults();
  if (f.bad_records) {
    // Random bytes take the usual way out, so they arrive correctly framed but do not decrypt.
    Bytes garbage(64);
    (void)rt::fill_random(garbage);
    co_await link.to_client.send(std::move(garbage));
  }
  if (f.stall) {
    // Keeps both channel ends alive while waiting, so the client sees silence rather than a closed
    // session.
    co_await stopped.cancelled();
    co_return;
  }
  if (options.session_handler) {
    co_await options.session_handler(std::move(*transport), std::move(link));
  } else {
    co_await mux_session(std::move(*transport), std::move(link),
                         connect_targets(options.targets, options.target_counters), *options.clock);
  }
}

// ---- TestRelay ----

Result<std::shared_ptr<TestRelay>> TestRelay::start(const asio::any_io_executor& executor,
                                                    RelayOptions options) {
  std::shared_ptr<TestRelay> relay(new TestRelay());
  auto impl = std::make_shared<Impl>(executor, std::move(options));
  impl->faults = impl->options.faults;
  boost::system::error_code ec;
  // Each step below runs only if ec is still clear, so the message reports the first failure.
  impl->tls.use_certificate_chain(asio::buffer(impl->options.cert_chain_pem), ec);
  if (!ec)
    impl->tls.use_private_key(asio::buffer(impl->options.key_pem), asio::ssl::context::pem, ec);
  if (ec) return other_error("relay: certificate: " + ec.message());
  // Agrees on h2 when the client offers it. Otherwise NOACK lets the handshake go on without a
  // chosen protocol instead of failing it.
  SSL_CTX_set_alpn_select_cb(
      impl->tls.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        // In ALPN wire format: a length byte, then the name. It is static because the returned
        // pointer may refer to it after the callback has ended.
        static const unsigned char h2[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, h2, sizeof h2, in, inlen) !=
            OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  impl->acceptor.open(impl->options.listen.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(impl->options.listen, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return other_error("relay: listen: " + ec.message());
  // Read back from the socket, so a requested port 0 is replaced by the real one that url() needs.
  relay->endpoint_ = impl->acceptor.local_endpoint();
  // Set only after every step that can fail, so dropping a half-built relay finds no impl_ and
  // stop() does nothing.
  relay->impl_ = impl;
  asio::co_spawn(executor, impl->accept_loop(), asio::detached);
  return relay;
}

// Does not wait for connections to end; the posted teardown holds its own reference to Impl.
TestRelay::~TestRelay() {
  try {
    stop();
  } catch (...) {
    // Posting the stop allocates; without memory for it the connections end with their context.
  }
}

// Nothing is added between the parts, so path must bring its leading slash and an IPv6 host its
// brackets.
std::string TestRelay::url(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(endpoint_.port()) +
         std::string(path);
}

// Replaces the whole set, including what is left of counts such as poll_fail_count.
void TestRelay::set_faults(const Faults& faults) {
  std::lock_guard lk(impl_->mu);
  impl_->faults = faults;
}

Faults TestRelay::faults() const { return impl_->current_faults(); }

const std::shared_ptr<TargetCounters>& TestRelay::target_counters() const {
  return impl_->options.target_counters;
}

RelayStats TestRelay::stats() const {
  RelayStats s;
  s.connections = impl_->n_connections;
  s.stream_requests = impl_->n_stream;
  s.poll_requests = impl_->n_poll;
  s.handshakes = impl_->n_handshakes;
  s.handshake_failures = impl_->n_handshake_failures;
  s.pings = impl_->n_pings_closed;
  std::lock_guard lk(impl_->mu);
  s.last_path = impl_->last_path;
  s.stalled_bytes = impl_->n_stalled_bytes;
  // Live connections are added to the total of the finished ones: 5 pings from closed connections
  // and 3 on an open one give 8.
  for (const auto& w : impl_->connections) {
    if (auto c = w.lock()) {
      s.pings += c->pings_received();
      ++s.open_connections;
    }
  }
  return s;
}

// Poll sessions are left alone and the acceptor stays open, so a client can reconnect and continue
// a session. Connections still in their TLS handshake are not listed yet and are not touched.
void TestRelay::drop_connections() {
  std::lock_guard lk(impl_->mu);
  for (const auto& w : impl_->connections) {
    if (auto c = w.lock()) c->abort();
  }
}

void TestRelay::go_away() {
  std::lock_guard lk(impl_->mu);
  for (const auto& w : impl_->connections) {
    if (auto c = w.lock()) c->go_away();
  }
}

void TestRelay::stop() {
  if (!impl_ || impl_->stopped.is_cancelled()) return;
  // Cancelled before the teardown is posted. A connection still in its handshake is not in the
  // list, and serve() drops it by checking this flag afterwards.
  impl_->stopped.cancel();
  // Runs later on the executor, so stop() returns before sockets are closed. The captured pointer
  // keeps Impl alive even if the TestRelay is destroyed first.
  asio::post(impl_->executor, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::lock_guard lk(impl->mu);
    for (const auto& w : impl->connections) {
      if (auto c = w.lock()) c->abort();
    }
    for (auto& s : impl->stalled) s->close(ignored);
    impl->stalled.clear();
    // Drops the map's hold on the channels, so links of sessions no request is using see them
    // finish and end.
    impl->poll_sessions.clear();
  });
}

// ---- keys ----

namespace {

// Used for new and for parsed keys, so both give the same text format. text contains the private
// keys and must be kept secret; server_pub_hex is the public part.
Result<RelayKeyFile> key_file_from(const proto::noise::PrivateKey& x25519,
                                   const proto::mlkem768::Seed& d, const proto::mlkem768::Seed& z) {
  auto pair = proto::mlkem768::generate_key_pair(d, z);
  auto keys = std::make_shared<proto::RelayKeys>(proto::RelayKeys{x25519, pair.decaps_key});
  RelayKeyFile file;
  Bytes seed(d.data(), d.data() + d.size());
  seed.insert(seed.end(), z.data(), z.data() + z.size());
  file.text = "x25519=" + proto::hex_encode(ByteView(x25519.data(), x25519.size())) +
              "\nmlkem_seed=" + proto::hex_encode(seed) + "\n";
  proto::wipe(seed);
  const auto pub = proto::noise::x25519_public(x25519);
  // The X25519 key comes first, then the ML-KEM-768 key: 32 + 1184 = 1216 bytes, or 2432 hex
  // digits.
  Bytes server_pub(pub.begin(), pub.end());
  server_pub.insert(server_pub.end(), pair.encaps_key.bytes().begin(),
                    pair.encaps_key.bytes().end());
  file.server_pub_hex = proto::hex_encode(server_pub);
  file.keys = std::move(keys);
  return file;
}

}  // namespace

Result<RelayKeyFile> make_relay_key_file() {
  auto x = proto::noise::x25519_generate();
  if (!x) return other_error("relay: no random key");
  proto::mlkem768::Seed d, z;
  if (!rt::fill_random(d.span()) || !rt::fill_random(z.span()))
    return other_error("relay: no random key");
  return key_file_from(*x, d, z);
}

// Lines may come in either order, with CRLF endings or trailing spaces. Unknown lines are ignored,
// and a repeated key takes its last value.
Result<RelayKeyFile> parse_relay_key_file(std::string_view text) {
  std::optional<Bytes> x, seed;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // rfind with position 0 tests for a prefix; 7 and 11 below are the lengths of the two
    // prefixes.
    if (line.rfind("x25519=", 0) == 0) x = proto::hex_decode(line.substr(7));
    if (line.rfind("mlkem_seed=", 0) == 0) seed = proto::hex_decode(line.substr(11));
  }
  // The sizes must be checked before the fixed 32-byte spans below are built. The 64-byte seed is
  // d followed by z.
  if (!x || x->size() != 32 || !seed || seed->size() != 64) {
    return invalid_input("relay key file: needs x25519=<64 hex> and mlkem_seed=<128 hex>");
  }
  proto::noise::PrivateKey key{std::span<const std::uint8_t, 32>(x->data(), 32)};
  proto::mlkem768::Seed d{std::span<const std::uint8_t, 32>(seed->data(), 32)};
  proto::mlkem768::Seed z{std::span<const std::uint8_t, 32>(seed->data() + 32, 32)};
  proto::wipe(*x);
  proto::wipe(*seed);
  return key_file_from(key, d, z);
}

// clock is held by reference and must outlive the session.
asio::awaitable<void> mux_session(proto::noise::TransportState transport, RelayLink link,
                                  tunnel::MuxPeer::StreamHandler handler, rt::Clock& clock) {
  tunnel::CarrierConn conn{std::move(link.from_client), std::move(link.to_client), nullptr};
  tunnel::MuxPeer peer(co_await asio::this_coro::executor, clock, std::move(transport),
                       std::move(conn), std::move(handler));
  // peer lives in this coroutine's frame, so returning early would destroy a running session.
  co_await peer.session().closed_signal().cancelled();
}

// Each message is decrypted and sealed again, because the two directions of a Noise transport use
// different keys. The first message that fails to decrypt ends the session without an answer.
asio::awaitable<void> echo_session(proto::noise::TransportState transport, RelayLink link) {
  while (auto message = co_await link.from_client.receive()) {
    auto plain = transport.decrypt(*message);
    if (!plain) co_return;
    auto sealed = transport.encrypt(*plain);
    if (!sealed || !co_await link.to_client.send(std::move(*sealed))) co_return;
  }
}

}  // namespace zq::relay
