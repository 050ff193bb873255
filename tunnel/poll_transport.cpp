/*
 * Carries a session's messages over many short HTTP requests. One loop, run_poll_transport, takes
 * messages from the outgoing channel, starts uploads and polls as tasks, and feeds each result to
 * PollCore::finished, whose Step says what to deliver, resend or end. PollCore is touched only
 * from that loop, so its counters need no lock. Each start must be matched by one finished call,
 * and a resend must be announced with resend_started, or the in-flight count drifts.
 */
#include "tunnel/poll_transport.hpp"

#include <boost/asio/this_coro.hpp>

#include "proto/encoding.hpp"
#include "proto/record.hpp"
#include "runtime/log.hpp"
#include "runtime/random.hpp"
#include "runtime/select.hpp"
#include "runtime/task_set.hpp"
#include "tunnel/on_strand.hpp"

namespace zq::tunnel {
namespace asio = boost::asio;

namespace {
constexpr std::string_view LOG_TARGET = "zq_tunnel::poll";
}

Result<std::string> new_poll_session_id() {
  auto bytes = rt::random_bytes(16);
  if (!bytes) return std::move(bytes).error();
  return proto::hex_encode(*bytes);
}

std::string poll_query(std::string_view session_id, std::optional<std::uint64_t> u) {
  if (u) return fmt::format("p={}&u={}", session_id, *u);
  return fmt::format("p={}", session_id);
}

// The outer Result separates failures from known statuses; an empty optional inside it means that
// the caller still has to read the body.
Result<std::optional<PollReply>> poll_reply_for_status(int status) {
  switch (status) {
    case 200: return std::optional<PollReply>();
    case 204: return std::optional<PollReply>(PollAcked{});
    case 404: return std::optional<PollReply>(PollNotFound{});
    case 410: return std::optional<PollReply>(PollGone{});
    default: return other_error(fmt::format("poll: http {}", status));
  }
}

Result<PollData> parse_poll_answer(ByteView body) {
  if (body.size() < 8) return other_error("short poll response");
  PollData data;
  // Big-endian: each step shifts the earlier bytes up, so six zero bytes followed by 1 and 2 give
  // 258.
  for (std::size_t i = 0; i < 8; ++i) data.seq = (data.seq << 8) | body[i];
  proto::RecordBuffer buffer;
  buffer.append(body.subspan(8));
  while (auto record = buffer.pop()) data.records.push_back(std::move(*record));
  return data;
}

// ---- PollCore ----

bool PollCore::poll_due() const {
  // At most one poll runs at a time, and it shares the limit of 4 with uploads. The loop checks
  // this before taking a new message, so a freed slot goes to a due poll first.
  return polling_active_ && polls_outstanding_ == 0 && in_flight_ < POLL_MAX_IN_FLIGHT;
}

bool PollCore::upload_allowed() const { return uplink_open_ && in_flight_ < POLL_MAX_IN_FLIGHT; }

PollCore::Request PollCore::start_poll() {
  ++polls_outstanding_;
  ++in_flight_;
  // Polls carry no messages, so they all share this one immutable empty batch.
  static const PollBatch empty = std::make_shared<const std::vector<Bytes>>();
  return Request{std::nullopt, empty};
}

PollCore::Request PollCore::start_upload(std::vector<Bytes> messages) {
  auto batch = std::make_shared<const std::vector<Bytes>>(std::move(messages));
  const std::uint64_t u = next_u_++;
  // The map and the request share one batch, which stays here until a 200 or 204 answers this
  // upload.
  pending_uploads_.emplace(u, batch);
  ++in_flight_;
  return Request{u, std::move(batch)};
}

PollCore::Step PollCore::finished(std::optional<std::uint64_t> u, const Result<PollReply>& result) {
  Step step;
  // The checks keep these unsigned counters from wrapping below zero.
  if (in_flight_ > 0) --in_flight_;
  if (!u && polls_outstanding_ > 0) --polls_outstanding_;

  if (!result) {
    ++consecutive_failures_;
    step.debug =
        fmt::format("poll request failed ({}): {}", consecutive_failures_, result.error().text());
    // Uploads and polls share this count, and a 200 or 204 resets it. Five failures in a row are
    // tolerated; the sixth ends the transport.
    if (consecutive_failures_ > POLL_MAX_FAILURES) {
      step.end = true;
      return step;
    }
    if (!u) return step;  // the next pass starts a fresh poll at once
    if (auto it = pending_uploads_.find(*u); it != pending_uploads_.end()) {
      step.resend = Request{u, it->second};
      // The wait grows with the failure count: 200 ms after the first failure, 1000 ms after the
      // fifth. The upload keeps its number u, so a repeat can be recognised as the same upload.
      step.resend_delay = POLL_RETRY_STEP * consecutive_failures_;
    }
    return step;
  }

  const PollReply& reply = *result;
  if (const auto* data = std::get_if<PollData>(&reply)) {
    // The first 200 or 204 shows that the server knows the session, and from then on polls are
    // sent.
    polling_active_ = true;
    consecutive_failures_ = 0;
    if (u) pending_uploads_.erase(*u);
    // Parallel requests can be answered out of order, so answers wait here for their turn. With
    // next_seq_ at 3, answer 5 is stored; 3 is delivered on arrival, and 4 then releases both 4
    // and 5. A number below next_seq_ was already delivered and is dropped.
    if (data->seq >= next_seq_) reorder_buffer_[data->seq] = data->records;
    for (auto it = reorder_buffer_.find(next_seq_); it != reorder_buffer_.end();
         it = reorder_buffer_.find(next_seq_)) {
      for (auto& record : it->second) step.deliver.push_back(std::move(record));
      reorder_buffer_.erase(it);
      ++next_seq_;
    }
  } else if (std::holds_alternative<PollAcked>(reply)) {
    polling_active_ = true;
    consecutive_failures_ = 0;
    if (u) pending_uploads_.erase(*u);
  } else if (std::holds_alternative<PollGone>(reply)) {
    step.end = true;
  } else {  // NotFound
    // A 404 is final once an earlier answer has confirmed the session, or when it answers upload
    // 0. Before that, a 404 for a later upload does not end the transport. A poll has no u, which
    // compares unequal to 0.
    if (polling_active_ || u == std::uint64_t{0}) step.end = true;
  }
  return step;
}

// ---- the transport task ----

namespace {

struct Finished {
  std::optional<std::uint64_t> u;
  Result<PollReply> result;
};

// One request as a task of the transport's request set. A request that throws (or is stopped)
// shows up as a failed task, which ends the transport.
asio::awaitable<Finished> run_request(PollRequester request, PollCore::Request r) {
  auto result = co_await request(r.u, r.batch);
  co_return Finished{r.u, std::move(result)};
}

// The first outgoing message and those already waiting behind it, up to about one batch.
std::vector<Bytes> upload_batch(Bytes first, rt::Receiver<Bytes>& outgoing) {
  std::vector<Bytes> batch;
  std::size_t total = first.size();
  batch.push_back(std::move(first));
  // The size is tested before each further message, so the last one may overshoot: 60000 and 10000
  // bytes go out together as 70000. try_receive does not wait, so a lone message is sent without
  // delay.
  while (total <= POLL_BATCH_BYTES) {
    auto more = outgoing.try_receive();
    if (!more) break;
    total += more->size();
    batch.push_back(std::move(*more));
  }
  return batch;
}

// Hands the records to the session in order; false once it no longer takes them.
asio::awaitable<bool> deliver(rt::Sender<Bytes>& incoming, std::vector<Bytes> records) {
  for (auto& record : records) {
    if (!co_await incoming.send(std::move(record))) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> run_poll_transport(PollRequester request, rt::Clock& clock,
                                         rt::Receiver<Bytes> outgoing, rt::Sender<Bytes> incoming) {
  rt::TaskSet<Finished> requests(co_await asio::this_coro::executor);
  PollCore core;
  auto start = [&](PollCore::Request r) { requests.spawn(run_request(request, std::move(r))); };

  for (;;) {
    if (core.poll_due()) start(core.start_poll());
    // A due poll was started just above, so with the uplink closed this is reached only if polling
    // never became active.
    if (!core.uplink_open() && core.in_flight() == 0) break;
    // The session has let go of both ends: nobody is left to poll for.
    if (!core.uplink_open() && incoming.is_closed()) break;

    std::optional<rt::TaskOutcome<Finished>> finished;
    if (core.upload_allowed()) {
      auto next =
          co_await rt::select(rt::SelectOrder::Random, outgoing.source(), requests.source());
      if (next.index() == 0) {
        auto& message = std::get<0>(next);
        if (!message) {
          // The session closed its sending end. Going back to the top stops further uploads, while
          // polls can still fetch what the server has to say.
          core.uplink_closed();
          continue;
        }
        start(core.start_upload(upload_batch(std::move(*message), outgoing)));
        continue;
      }
      finished = std::move(std::get<1>(next));
    } else {
      // Either four requests are in flight or the uplink is closed with at least one still
      // running, so there is a task to wait for.
      finished = co_await requests.join_next();
    }
    if (!finished || !finished->ok()) break;  // a request task failed

    auto step = core.finished(finished->value().u, finished->value().result);
    if (step.debug) log::debug(LOG_TARGET, "{}", *step.debug);
    // Records are handed over before the end flag is tested. While this waits for the session to
    // take them, the loop starts no new request.
    if (!co_await deliver(incoming, std::move(step.deliver)) || step.end) break;
    if (step.resend) {
      // The loop itself sleeps here, so nothing else can take the slot that finished has just
      // freed, and the resend stays within the limit of 4.
      co_await clock.sleep_for(step.resend_delay);
      core.resend_started();
      start(std::move(*step.resend));
    }
  }
  // Requests still in flight are stopped: an answer nobody takes must not keep a stream (and,
  // for a losing attempt, a relay session) going.
  co_await requests.shutdown();
}

namespace {

// Joins getting a connection and sending the request into one operation, so that a single time
// limit covers both.
asio::awaitable<Result<H2Response>> send_poll(std::shared_ptr<const CarrierConfig> config,
                                              H2Request request, Bytes body) {
  auto sender = co_await acquire_sender(*config);
  if (!sender) co_return std::move(sender).error();
  H2Body h2_body = std::move(body);
  co_return co_await sender->send(std::move(request), std::move(h2_body));
}

}  // namespace

namespace {

asio::awaitable<Result<PollReply>> poll_request_on_strand(
    std::shared_ptr<const CarrierConfig> config, std::string session_id,
    std::optional<std::uint64_t> u, PollBatch batch) {
  Bytes body;
  for (const auto& message : *batch) {
    // Each message is framed as a record of its own; one that cannot be framed fails the whole
    // request before anything is sent.
    if (auto st = proto::append_record(message, body); !st) co_return st.error();
  }
  H2Request request;
  request.scheme = config->request_scheme();
  request.authority = config->request_authority();
  request.path = config->request_path() + "?" + poll_query(session_id, u);

  rt::Clock& clock = *config->clock;
  auto head = co_await rt::with_timeout(clock, POLL_REQUEST_TIMEOUT,
                                        send_poll(config, std::move(request), std::move(body)));
  if (!head) co_return Error(ErrorKind::TimedOut, "timed out");
  if (!*head) co_return std::move(*head).error();
  H2Response response = std::move(**head);

  auto reply = poll_reply_for_status(response.status);
  if (!reply) co_return std::move(reply).error();
  // A 204, 404 or 410 is complete with its status, so the body is not read.
  if (*reply) co_return std::move(**reply);

  // The body gets a fresh time limit, so a 200 exchange may take up to about 60 s in total.
  auto answer = co_await rt::with_timeout(clock, POLL_REQUEST_TIMEOUT, response.body.read_all());
  if (!answer) co_return Error(ErrorKind::TimedOut, "timed out");
  if (!*answer) co_return std::move(*answer).error();
  auto data = parse_poll_answer(**answer);
  if (!data) co_return std::move(data).error();
  co_return PollReply(std::move(*data));
}

}  // namespace

asio::awaitable<Result<PollReply>> poll_request(std::shared_ptr<const CarrierConfig> config,
                                                std::string session_id,
                                                std::optional<std::uint64_t> u, PollBatch batch) {
  co_return co_await on_own_strand(
      poll_request_on_strand(std::move(config), std::move(session_id), u, std::move(batch)));
}

asio::awaitable<void> poll_transport_task(std::string session_id,
                                          std::shared_ptr<const CarrierConfig> config,
                                          rt::Receiver<Bytes> outgoing,
                                          rt::Sender<Bytes> incoming) {
  // The lambda is no coroutine itself: it passes copies of its captures to poll_request, so a
  // suspended request does not depend on the lambda staying alive.
  PollRequester request = [config, session_id](std::optional<std::uint64_t> u, PollBatch batch) {
    return poll_request(config, session_id, u, std::move(batch));
  };
  // The clock is passed by reference; the config parameter in this coroutine's frame keeps its
  // owner alive until the transport has ended.
  co_await run_poll_transport(std::move(request), *config->clock, std::move(outgoing),
                              std::move(incoming));
}

}  // namespace zq::tunnel
