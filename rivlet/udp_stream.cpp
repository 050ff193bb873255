/*
 * Wraps a shared UdpSession in a move-only handle whose reads wait and whose writes do not.
 * Destroying or overwriting the handle releases its session. A moved-from handle has none, so it
 * may only be assigned to or destroyed.
 */
#include "rivlet/udp_stream.hpp"

#include "rivlet/udp_session.hpp"
#include "runtime/select.hpp"

namespace rivlet {

StackUdpStream::StackUdpStream(std::shared_ptr<detail::UdpSession> session)
    : session_(std::move(session)) {}

StackUdpStream& StackUdpStream::operator=(StackUdpStream&& o) noexcept {
  if (this != &o) {
    release();
    session_ = std::move(o.session_);
  }
  return *this;
}

StackUdpStream::~StackUdpStream() { release(); }

void StackUdpStream::release() {
  if (!session_) return;
  session_->release();
  session_.reset();
}

const SessionKey& StackUdpStream::key() const { return session_->key(); }

boost::asio::awaitable<zq::Result<std::size_t>> StackUdpStream::read(zq::MutableByteView buffer) {
  for (;;) {
    // Waking proves nothing by itself: a write may have moved the deadline meanwhile, so each pass
    // asks the session again.
    auto attempt = session_->try_read(buffer);
    if (attempt.result) co_return std::move(*attempt.result);
    co_await zq::rt::select(zq::rt::SelectOrder::Biased, session_->readable.source(),
                            zq::rt::Deadline(*session_->stack().clock, attempt.deadline));
  }
}

boost::asio::awaitable<zq::Result<std::size_t>> StackUdpStream::write(zq::ByteView datagram) {
  co_return session_->write(datagram);
}

}  // namespace rivlet
