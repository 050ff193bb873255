/*
 * Turns the session's non-blocking calls into awaitable ones: each loop tries the call and, when
 * it cannot go on, waits for the matching wake-up and tries again. The stream holds only a shared
 * pointer to the session, null once moved from or released. Releasing accepts that null; the other
 * calls dereference it.
 */
#include "rivlet/tcp_stream.hpp"

#include "rivlet/error.hpp"
#include "rivlet/log.hpp"
#include "rivlet/tcp_session.hpp"

namespace rivlet {

StackTcpStream::StackTcpStream(std::shared_ptr<detail::TcpSession> session)
    : session_(std::move(session)) {}

StackTcpStream& StackTcpStream::operator=(StackTcpStream&& o) noexcept {
  if (this != &o) {
    // Replacing the pointer alone would neither release the old connection nor lower the session
    // count.
    release();
    session_ = std::move(o.session_);
  }
  return *this;
}

StackTcpStream::~StackTcpStream() { release(); }

void StackTcpStream::release() {
  if (!session_) return;
  session_->release();
  // The count only goes down for sessions it went up for, and never below zero.
  std::uint64_t n = TCP_SESSION_COUNT.load();
  // A failed exchange reloads n, so the loop ends at zero; on success n keeps the old count: with
  // 3 sessions, the log says 2.
  while (n > 0 && !TCP_SESSION_COUNT.compare_exchange_weak(n, n - 1)) {
  }
  ZQ_LOG_DEBUG(LOG_TCP, "{} {}: [drop] session dropped, total TCP sessions: {}", session_->key(),
               to_string(session_->state()), n > 0 ? n - 1 : 0);
  session_.reset();
}

const SessionKey& StackTcpStream::key() const { return session_->key(); }

TcpState StackTcpStream::state() const { return session_->state(); }

boost::asio::awaitable<zq::Result<std::size_t>> StackTcpStream::read(zq::MutableByteView buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    auto r = session_->try_read(buffer);
    // 0 means the end of the stream here, so "nothing yet" needs its own value.
    if (!r || *r != Tcb::WOULD_BLOCK) co_return r;
    co_await session_->readable.notified();
  }
}

boost::asio::awaitable<zq::Result<std::size_t>> StackTcpStream::write(zq::ByteView data) {
  // Below, 0 means no room, so empty data must not get that far.
  if (data.empty()) co_return zq::invalid_input(EMPTY_PAYLOAD);
  for (;;) {
    auto r = session_->try_write(data);
    if (!r || *r > 0) co_return r;
    co_await session_->writable.notified();
  }
}

boost::asio::awaitable<zq::Status> StackTcpStream::write_all(zq::ByteView data) {
  while (!data.empty()) {
    auto r = co_await write(data);
    // Earlier rounds may already have been accepted; the error does not tell how many bytes.
    if (!r) co_return std::move(r).error();
    data = data.subspan(*r);
  }
  co_return zq::Status{};
}

boost::asio::awaitable<zq::Status> StackTcpStream::shutdown() {
  for (;;) {
    auto done = session_->try_shutdown();
    if (!done) co_return std::move(done).error();
    // False means the connection has not ended yet, so ask again after the wake-up.
    if (*done) co_return zq::Status{};
    co_await session_->ended.notified();
  }
}

}  // namespace rivlet
