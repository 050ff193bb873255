/*
 * Nests three coroutines around one attempt: the outermost waits for the slot and sets the
 * deadline, the middle one allows a single repeat, and the innermost connects, exchanges two
 * handshake messages and starts the session. Failures travel outward as error results, and a
 * successful AttemptWin passes through unchanged. The inner coroutines take attempt, profile and
 * carrier by reference, so they rely on the outermost frame, which owns them until the attempt
 * ends.
 */
#include "core/session_attempt.hpp"

#include <string>

#include "proto/handshake.hpp"
#include "tunnel/session.hpp"

namespace zq::core {

namespace asio = boost::asio;

namespace {

Error handshake_failure(const proto::HandshakeError& e) { return e.to_error(ErrorKind::Other); }

// Steps 3 to 10 once: connect, handshake, session.
asio::awaitable<Result<AttemptWin>> connect_once(const ConnectAttempt& attempt,
                                                 const Profile& profile,
                                                 const tunnel::Carrier& carrier, std::size_t slot,
                                                 const asio::any_io_executor& executor,
                                                 rt::Clock& clock) {
  auto conn = co_await carrier.connect(attempt.url, attempt.dial);
  if (!conn) co_return std::move(conn).error();

  // The handshake state is created only after the carrier has connected, and anew on each call, so
  // a repeated attempt shares no handshake state with the failed one.
  auto handshake = proto::initiate_handshake(profile.client_key, profile.server_pub);
  if (!handshake) co_return handshake_failure(handshake.error());
  auto first = proto::write_first_message(*handshake, clock.wall_now());
  if (!first) co_return handshake_failure(first.error());
  if (first->size() > kMaxNoiseMessage) {
    co_return handshake_failure(proto::HandshakeError::noise(proto::NoiseError::Input));
  }

  if (!co_await conn->outgoing.send(std::move(*first))) co_return other_error("channel closed");

  // Two layers to unwrap: an empty `reply` means the wait ran out, an empty `*reply` means the
  // incoming channel closed, and only `**reply` is the message. `second` refers into `reply`,
  // which stays in this frame while the message is read.
  auto reply = co_await rt::with_timeout(clock, kHandshakeReplyWait, conn->incoming.receive());
  if (!reply) co_return Error(ErrorKind::TimedOut, std::string(to_string(ErrorKind::TimedOut)));
  if (!*reply) co_return other_error("server closed during handshake");
  const Bytes& second = **reply;
  if (second.size() > kMaxNoiseMessage) {
    co_return handshake_failure(proto::HandshakeError::noise(proto::NoiseError::Input));
  }
  auto payload = handshake->state.read_message(second);  // the payload carries nothing we use
  if (!payload) co_return handshake_failure(payload.error());
  // Moves the state out of `handshake`, so nothing may use the handshake after this step; it has
  // to follow the successful read of the reply.
  auto transport = std::move(handshake->state).into_transport();
  if (!transport) co_return handshake_failure(transport.error());

  // Copied before `*conn` is moved into the session, because the moved-from connection can't be
  // relied on to hold it. The win then carries the guard next to the session handle.
  std::shared_ptr<void> guard = conn->guard;
  tunnel::SessionHandle handle =
      tunnel::start_session(executor, clock, std::move(*transport), std::move(*conn));
  co_return AttemptWin{attempt, std::move(handle), std::move(guard), slot,
                       std::string(carrier.name())};
}

// Runs connect_once at most twice. A first error with the marker sets `retried` and loops; a
// second error is returned as it is, marker or not. Any other error returns at once.
asio::awaitable<Result<AttemptWin>> connect_with_retry(
    const ConnectAttempt& attempt, const Profile& profile, const tunnel::Carrier& carrier,
    std::size_t slot, asio::any_io_executor executor, rt::Clock& clock) {
  bool retried = false;
  for (;;) {
    auto result = co_await connect_once(attempt, profile, carrier, slot, executor, clock);
    if (result) co_return result;
    const bool network_changed =
        result.error().text().find(kNetworkChangedMarker) != std::string::npos;
    if (!network_changed || retried) co_return result;
    retried = true;
  }
}

}  // namespace

asio::awaitable<Result<AttemptWin>> tunnel_session(ConnectAttempt attempt,
                                                   std::shared_ptr<const Profile> profile,
                                                   std::shared_ptr<const tunnel::Carrier> carrier,
                                                   std::size_t slot, asio::any_io_executor executor,
                                                   rt::Clock& clock) {
  // The stagger is slept outside the timeout, so a later slot keeps its full time: with a 1400 ms
  // stagger and a 12 s deadline, the attempt may end as late as 13.4 s after the call.
  co_await clock.sleep_for(attempt_stagger(slot));
  auto result = co_await rt::with_timeout(
      clock, kAttemptDeadline,
      connect_with_retry(attempt, *profile, *carrier, slot, executor, clock));
  // An empty outer result means the deadline cut the attempt off; otherwise `*result` is the
  // attempt's own outcome, which may itself be an error.
  if (!result) co_return Error(ErrorKind::TimedOut, std::string(to_string(ErrorKind::TimedOut)));
  co_return std::move(*result);
}

AttemptRunner session_attempt_runner(std::shared_ptr<const Profile> profile,
                                     asio::any_io_executor executor, rt::Clock& clock) {
  // The lambda is no coroutine itself: it passes copies of `profile` and `executor` into
  // tunnel_session, whose frame owns them, so a started attempt doesn't depend on the runner
  // staying alive. `clock` is held by reference and must outlive both.
  return
      [profile = std::move(profile), executor = std::move(executor), &clock](
          ConnectAttempt attempt, std::size_t slot,
          std::shared_ptr<const tunnel::Carrier> carrier) -> asio::awaitable<Result<AttemptWin>> {
        return tunnel_session(std::move(attempt), profile, std::move(carrier), slot, executor,
                              clock);
      };
}

}  // namespace zq::core
